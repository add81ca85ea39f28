/*
 * Copies header pairs out of a call's JSON arguments, checking each pair before it is added; one
 * bad pair discards the whole list, so a caller never sees a partial one.
 */
#include "shell/plugins/header_pairs.hpp"

#include <string_view>

#include "common/text.hpp"

namespace trovik::shell {

std::optional<HeaderList> read_header_pairs(const nlohmann::json& args) {
  HeaderList headers;
  const auto given = args.find("headers");
  if (given == args.end() || given->is_null()) {
    return headers;
  }
  if (!given->is_array()) {
    return std::nullopt;
  }
  for (const auto& pair : *given) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::nullopt;
    }
    auto name = pair[0].get<std::string>();
    auto value = pair[1].get<std::string>();
    // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before
    // it.
    if (!text::is_http_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

}  // namespace trovik::shell
