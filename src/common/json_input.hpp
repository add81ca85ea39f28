#pragma once

// Reading JSON that comes from outside the process: request bodies and socket messages
// of the page, calls over the shell's bridge, the settings file, the update manifest.
//
// The parser keeps its own stack, but copying, comparing and printing a value recurse
// once per level of nesting, so a value nested deep enough takes the whole stack down
// wherever it goes next. A text nested deeper than MAX_DEPTH is therefore refused here,
// as a text that is not JSON is, before any value exists. Every JSON text from outside
// goes through `parse`; a value it returns is safe to copy, print and compare.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace trovik::json_input {

// Levels of arrays and objects one inside another. The configurations, settings and
// messages this program reads are a few levels deep; a pretty-printed value at this
// depth still has lines of a few hundred bytes.
inline constexpr int MAX_DEPTH = 128;

// Called with every key of the top-level object, in text order, repeated keys included.
using TopLevelKeyWatcher = std::function<void(const std::string& key)>;

// Parses the whole text as one JSON value, white space around it allowed; the error text
// says why it is refused: not JSON, more after the value, or nested deeper than
// MAX_DEPTH. A UTF-8 byte order mark before the value is skipped, as the parser does.
std::variant<nlohmann::json, std::string> parse(std::string_view text,
                                                const TopLevelKeyWatcher& on_top_level_key = {});

}  // namespace trovik::json_input
