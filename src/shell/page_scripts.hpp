#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::shell {

// The name of the script message channel that the core page API script posts calls on.
inline constexpr std::string_view IPC_HANDLER_NAME = "trovik_ipc";

// The text in the core page API script that is replaced by the per-launch bridge key.
inline constexpr std::string_view BRIDGE_KEY_PLACEHOLDER = "@BRIDGE_KEY@";

// A fresh per-launch bridge key: 32 characters from A-Z, a-z and 0-9, drawn from the
// operating system's random source. Only the core page API script of top-level
// documents carries it, so a call from an embedded frame cannot name it.
std::string draw_bridge_key();

// The core page API script with the key in place of its one placeholder; nothing when
// the script has no placeholder (a build fault that would leave every call refused).
std::optional<std::string> core_script_with_key(std::string_view core_script, std::string_view key);

// `source` wrapped so that it runs only in a document whose location.origin equals one
// of `origins` exactly ("https://host" or "http://host:port", no trailing slash).
std::string origin_guarded_script(std::string_view source, const std::vector<std::string>& origins);

// WebKit's allow-list patterns for documents of `origins`. WebKit ignores ports in
// these patterns (and a pattern with a port matches nothing), so the list names only
// scheme and host; origin_guarded_script does the exact check. Nothing when an origin
// does not parse as scheme://host[:port].
std::optional<std::vector<std::string>> allow_list_for(const std::vector<std::string>& origins);

}  // namespace trovik::shell
