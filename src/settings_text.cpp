#include "settings_text.hpp"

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
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return nlohmann::json::object();
  }
  return value;
}

std::string settings_text(const nlohmann::json& record) {
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace trovik
