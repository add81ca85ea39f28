#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovik::shell {

// Header fields as the page hands them in: name and value, in the page's order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a call with malformed headers is told.
inline constexpr const char* HEADER_PAIRS_EXPECTED = "expected a list of [name, value] pairs";

// Reads the "headers" argument of a call: absent or null is no header, else a list of
// [name, value] pairs, each name an HTTP token and each value free of CR, LF and NUL, so
// that no value can end the header line it stands in. Nothing when any of it is malformed.
std::optional<HeaderList> read_header_pairs(const nlohmann::json& args);

}  // namespace trovik::shell
