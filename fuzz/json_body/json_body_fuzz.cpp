// The JSON body reader: the content type, then the whole body as one JSON text, then the
// session body's shape. Input: the content-type value, a line feed, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/json_body.hpp"
#include "server/session_handler.hpp"

using namespace trovik::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view content_type = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  (void)is_json_content_type(content_type);

  auto parsed = parse_json_body(body);
  auto* read = std::get_if<JsonBody>(&parsed);
  if (read == nullptr) {
    return 0;
  }
  // A repeated key is a key of the top-level object.
  for (const auto& key : read->repeated_keys) {
    if (!read->value.is_object() || !read->value.contains(key)) {
      std::abort();
    }
  }
  // What the reader took in is printed back and read again as the same value (answers and
  // logs print the bodies they were given).
  const auto again = parse_json_body(read->value.dump());
  if (!std::holds_alternative<JsonBody>(again) || std::get<JsonBody>(again).value != read->value) {
    std::abort();
  }
  auto session = decode_json_body(*read, std::type_identity<CreateSessionBody>{});
  if (auto* decoded = std::get_if<CreateSessionBody>(&session)) {
    const auto& value = read->value;
    const auto& member = value.is_object() ? value.at("clientId") : value.at(0);
    if (member.get<std::string>() != decoded->clientId) {
      std::abort();
    }
  }
  return 0;
}
