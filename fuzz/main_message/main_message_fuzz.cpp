// The main socket's control messages from the page. Input: one text frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/main_message.hpp"

using trovik::server::MainMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const MainMessage message = trovik::server::read_main_message(text);
  if (message.kind == MainMessage::Kind::Ignored) {
    return 0;
  }
  // A message that is acted on is an object whose key names it.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  const char* key = message.kind == MainMessage::Kind::Terminate ? "terminate" : "update-config";
  if (!value.is_object() || value.value("key", "") != key) {
    std::abort();
  }
  if (message.kind == MainMessage::Kind::Terminate &&
      (!message.session_id.empty() || !message.config.empty())) {
    std::abort();
  }
  return 0;
}
