#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/capabilities.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/invoke.hpp"
#include "shell/menu.hpp"
#include "shell/plugin.hpp"
#include "shell/web_context.hpp"
#include "shell/window.hpp"

namespace trovik::shell {

class Runtime;
struct RunningApp;

// What the shell takes from the application manifest. The capability table and the
// asset lookup are borrowed: their owner keeps them alive until run returns.
struct AppConfig {
  AppInfo info;
  const manifest::CapabilityTable* capabilities = nullptr;
  AssetLookup lookup_asset;
  std::optional<WindowIconData> window_icon;
  // The core page API script first, then the plugin families' scripts; they run in the
  // top-level frame of the documents that the capability table admits in each window.
  std::vector<std::string> page_api_scripts;
};

class App;
using MenuHandler = std::function<void(App&, const MenuEvent&)>;

// The running application on the main thread: its windows, menu and IPC bridge. Made
// only by Builder::run, which owns it while the event loop runs.
class App final : private BridgeHost, private WindowHost {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::shared_ptr<AppHandle> handle() const { return handle_; }

  // Sets the application-wide menu for windows created afterwards.
  std::optional<std::string> set_menu(MenuSpec menu);
  // Creates a window; the error text when it cannot be made.
  std::optional<std::string> create_window(WindowOptions options);
  Window* window(std::string_view label);
  std::vector<Window*> windows();
  void eval_in_all_webviews(const std::string& script);
  void emit(const std::string& event, const nlohmann::json& payload);
  // Ends the event loop; the run then ends with `code`.
  void exit(int code);

 private:
  friend class Builder;

  // Makes the web context that the app's web views share, keeping website data in
  // `web_dirs`.
  App(AppConfig config, std::shared_ptr<Runtime> runtime, const WebDataDirs& web_dirs,
      std::string bridge_key, std::vector<std::shared_ptr<Plugin>> plugins, CommandHandler handler,
      MenuHandler menu_handler);

  // BridgeHost
  ListenerRegistry* listeners(const std::string& webview_label) override;
  void emit_to(const std::string& target, const std::string& event,
               const nlohmann::json& payload) override;

  // WindowHost
  void page_call(const CallSource& source, std::optional<BridgeMessage> message,
                 const std::shared_ptr<InvokeResponder>& responder) override;
  void menu_item_picked(const std::string& id) override;
  void window_destroyed(Window& window) override;

  void deliver(Window& window, const std::string& event, const nlohmann::json& payload);

  AppConfig config_;
  WebKitWebContext* web_context_;  // borrows config_.lookup_asset
  std::string bridge_key_;
  std::shared_ptr<RunningApp> alive_;
  std::shared_ptr<AppHandle> handle_;
  Bridge bridge_;
  MenuHandler menu_handler_;
  std::optional<MenuSpec> menu_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool quitting_ = false;
  int exit_code_ = 0;
};

}  // namespace trovik::shell
