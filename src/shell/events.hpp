#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovik::shell {

// The event listeners that the current document of one web view registered through the
// "event" commands. A new document starts with none: the shell clears the registry
// when a navigation commits.
class ListenerRegistry {
 public:
  void listen(std::string event, std::uint64_t id) { listeners_[id] = std::move(event); }
  void unlisten(std::uint64_t id) { listeners_.erase(id); }
  void clear() { listeners_.clear(); }
  // The ids of the listeners of `event`, in ascending order.
  std::vector<std::uint64_t> listeners_of(const std::string& event) const;

 private:
  std::map<std::uint64_t, std::string> listeners_;
};

// The script, evaluated in the bridge's script world, that hands one event to the page's
// listeners with these ids; it does nothing in a document without the bridge script,
// that is in every document of an origin that has no grants.
std::string event_dispatch_script(const std::string& event, const nlohmann::json& payload,
                                  const std::vector<std::uint64_t>& listener_ids);

// JSON text that is safe to embed in a script: invalid UTF-8 is replaced, everything
// outside ASCII is escaped.
std::string script_json(const nlohmann::json& value);

}  // namespace trovik::shell
