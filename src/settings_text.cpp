#include "settings_text.hpp"

#include "common/json_input.hpp"
#include "common/text.hpp"

namespace trovik {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

nlohmann::json settings_from_text(std::string_view text) {
  // The reader would skip a byte-order mark; a file that starts with one is refused.
  if (!text::is_valid_utf8(text) || text.starts_with(UTF8_BOM)) {
    return nlohmann::json::object();
  }
  // Nesting too deep to copy or write back counts as unreadable too.
  auto parsed = json_input::parse(text);
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) {
    return std::move(*value);
  }
  return nlohmann::json::object();
}

std::string settings_text(const nlohmann::json& record) {
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace trovik
