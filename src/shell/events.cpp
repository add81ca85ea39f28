#include "shell/events.hpp"

namespace trovik::shell {

std::vector<std::uint64_t> ListenerRegistry::listeners_of(const std::string& event) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, name] : listeners_) {
    if (name == event) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::string script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string event_dispatch_script(const std::string& event, const nlohmann::json& payload,
                                  const std::vector<std::uint64_t>& listener_ids) {
  nlohmann::json message = {{"event", event}, {"payload", payload}, {"ids", listener_ids}};
  // The message goes to the page as text: the bridge's world hands over no objects.
  return "typeof window.__trovikDeliver==='function'&&window.__trovikDeliver(" +
         script_json(script_json(message)) + ");";
}

}  // namespace trovik::shell
