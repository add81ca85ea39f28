// The settings file reader, and the text the program writes back. Input: a settings file.
//
// What the program reads, it writes back in its own form (a setting changes one key and
// keeps the rest), and that text reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = trovik::settings_from_text(text);
  if (!record.is_object()) {
    return 0;  // a value that is not an object is dropped by the next write
  }
  auto written = record;
  written["staging_mode"] = true;
  const auto again = trovik::settings_from_text(trovik::settings_text(written));
  if (again != written) {
    std::abort();
  }
  return 0;
}
