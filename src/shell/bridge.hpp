#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/capabilities.hpp"
#include "shell/app_handle.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace trovik::shell {

// What the application-information commands answer.
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  // How the program was installed ("deb"); nothing when it was not installed from a
  // package (shell/bundle_type.hpp).
  std::optional<std::string> bundle_type;
};

// One call as the bridge script posts it.
struct BridgeMessage {
  std::string key;
  std::string command;
  nlohmann::json args;  // an object; an absent or null "args" becomes {}
  std::string url;      // the sending document's location, as the bridge's world sees it
};

// Reads a posted message; nothing when it is not a JSON object with texts "key",
// "command" and "url" and an object (or null, or nothing) under "args".
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

// The capability table's view of a page: our own scheme is the local origin, anything
// else is the page's URL.
manifest::PageOrigin page_origin_of(std::string_view page_uri);

// Whether two URLs have the same scheme, host and port (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

// The origin of the program's own pages as a document's location.origin spells it.
std::string local_page_origin();

// The origins (as location.origin spells them) of the pages that the capability table
// admits in the window with this label: our own page origin for a local grant and the
// origin of each remote grant's pattern, in table order, each once. Only documents of
// these origins get the page API and the bridge. The error text names a remote pattern
// that is not a bare origin (scheme://host[:port] and at most "/"), which no exact
// origin check could follow.
std::variant<std::vector<std::string>, std::string> page_api_origins(
    const manifest::CapabilityTable& capabilities, std::string_view window_label);

// Where a call came from, as the shell sees it.
struct CallSource {
  std::string window_label;
  std::string webview_label;
  std::string page_uri;  // the web view's current URI, from WebKit
};

// What the shell's own "event" commands need of the windows.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The listener registry of the web view with this label; null when it is gone.
  virtual ListenerRegistry* listeners(const std::string& webview_label) = 0;
  virtual void emit_to(const std::string& target, const std::string& event,
                       const nlohmann::json& payload) = 0;
};

// The IPC bridge's decision for each call: bridge key, capability check by window and
// by the origin of the web view's current URI (which the document's location, as the
// bridge script saw it, must share), then the shell's own families ("app", "event"), a
// plugin, or the program's command handler. Runs on the main thread.
class Bridge {
 public:
  Bridge(std::string key, const manifest::CapabilityTable& capabilities, AppInfo info,
         std::vector<std::shared_ptr<Plugin>> plugins, CommandHandler handler, BridgeHost& host);

  // `message` is what parse_bridge_message made of the posted text.
  void handle(const std::shared_ptr<AppHandle>& app, const CallSource& source,
              std::optional<BridgeMessage> message,
              const std::shared_ptr<InvokeResponder>& responder);

 private:
  void route(const std::shared_ptr<AppHandle>& app, InvokeCall& call,
             const std::vector<const manifest::CapabilityGrant*>& grants);
  void app_command(std::string_view name, InvokeCall& call);
  void event_command(const std::shared_ptr<AppHandle>& app, std::string_view name,
                     InvokeCall& call);

  std::string key_;
  const manifest::CapabilityTable& capabilities_;
  AppInfo info_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  BridgeHost& host_;
};

// "plugin {} not found": the answer to a command of a family that no plugin carries.
std::string plugin_not_found_text(std::string_view family);

}  // namespace trovik::shell
