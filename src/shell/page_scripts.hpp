#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::shell {

// The name of the script message channel that the bridge script posts calls on. It is
// registered in the bridge's script world only: no page script, and no script of an
// embedded frame, can see it.
inline constexpr std::string_view IPC_HANDLER_NAME = "trovik_ipc";

// The isolated script world of the bridge script. Page scripts cannot run code there,
// read its variables or change its built-ins; it shares only the document with them.
inline constexpr std::string_view BRIDGE_WORLD = "trovik-bridge";

// A fresh per-launch bridge key: 32 characters from A-Z, a-z and 0-9, drawn from the
// operating system's random source. Only the bridge script carries it.
std::string draw_bridge_key();

// The bridge script, run in BRIDGE_WORLD in the top-level frame of each document before
// the document's own scripts. In a document whose location.origin equals one of
// `origins` exactly, it takes the calls that the core page API script sends as
// "trovik-ipc:call" DOM events (JSON text {id, command, args}), posts each with the key
// and the document's own location on the IPC channel, and answers with a
// "trovik-ipc:reply" event ({id, answer}). It hands the program's events to the page as
// "trovik-ipc:event" events (see event_dispatch_script). In any other document it does
// nothing.
std::string bridge_script(std::string_view key, const std::vector<std::string>& origins);

// `source` wrapped so that it runs only in a document whose location.origin equals one
// of `origins` exactly ("https://host" or "http://host:port", no trailing slash).
std::string origin_guarded_script(std::string_view source, const std::vector<std::string>& origins);

// WebKit's allow-list patterns for documents of `origins`. WebKit ignores ports in
// these patterns (and a pattern with a port matches nothing), so the list names only
// scheme and host; origin_guarded_script does the exact check. Nothing when an origin
// does not parse as scheme://host[:port].
std::optional<std::vector<std::string>> allow_list_for(const std::vector<std::string>& origins);

}  // namespace trovik::shell
