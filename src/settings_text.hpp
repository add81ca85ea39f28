#pragma once

// The settings file's text: what a stored text reads as, and the text a record is stored
// as. No file access here; the settings module reads and replaces the file.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trovik {

// The stored JSON value, whatever its type; the empty object when the text is not UTF-8,
// starts with a byte-order mark, is not exactly one JSON value or is nested deeper than
// json_input::MAX_DEPTH.
nlohmann::json settings_from_text(std::string_view text);

// The stored form of a record: two-space layout, keys in byte order. Texts that are not
// UTF-8 (they may come from the page) get replacement characters instead of failing.
std::string settings_text(const nlohmann::json& record);

}  // namespace trovik
