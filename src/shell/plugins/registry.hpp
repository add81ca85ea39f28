#pragma once

#include <memory>
#include <vector>

#include "shell/plugin.hpp"
#include "shell/plugins/http_plugin.hpp"
#include "shell/plugins/oauth_plugin.hpp"
#include "shell/plugins/opener_plugin.hpp"
#include "shell/plugins/process_plugin.hpp"
#include "shell/plugins/websocket_plugin.hpp"

namespace trovik::shell {

// The shell's own plugins besides the updater, in their registration order: process,
// oauth, opener, websocket, http (the updater comes before all of them).
inline std::vector<std::shared_ptr<Plugin>> builtin_plugins() {
  std::vector<std::shared_ptr<Plugin>> plugins;
  plugins.push_back(std::make_shared<ProcessPlugin>());
  plugins.push_back(std::make_shared<OAuthPlugin>());
  plugins.push_back(std::make_shared<OpenerPlugin>());
  plugins.push_back(std::make_shared<WebSocketPlugin>());
  plugins.push_back(std::make_shared<HttpPlugin>());
  return plugins;
}

}  // namespace trovik::shell
