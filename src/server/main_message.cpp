/*
 * Turns one text frame into a typed message. Each check that fails returns the default result,
 * whose kind is Ignored, so malformed input looks the same to the caller as an unknown key.
 */
#include "server/main_message.hpp"

#include "common/json_input.hpp"

#include <nlohmann/json.hpp>

namespace trovik::server {
namespace {

std::string string_field(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

MainMessage read_main_message(std::string_view text) {
  MainMessage read;
  auto parsed = json_input::parse(text);
  auto* value = std::get_if<nlohmann::json>(&parsed);
  if (value == nullptr || !value->is_object()) {
    return read;
  }
  const nlohmann::json& message = *value;
  auto key = message.find("key");
  if (key == message.end() || !key->is_string()) {
    return read;
  }
  // Refers into `parsed`, which lives until the return; the is_string check above keeps get_ref
  // from throwing.
  const auto& name = key->get_ref<const std::string&>();
  if (name == "terminate") {
    read.kind = MainMessage::Kind::Terminate;
  } else if (name == "update-config") {
    read.kind = MainMessage::Kind::UpdateConfig;
    // The kind stays UpdateConfig even when a field is missing or not text, so callers must expect
    // empty strings.
    read.session_id = string_field(message, "sessionId");
    read.config = string_field(message, "config");
  }
  return read;
}

}  // namespace trovik::server
