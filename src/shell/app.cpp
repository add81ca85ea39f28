/*
 * Holds the windows of a GTK application by label and routes traffic between their pages and the
 * program. Each window is built with the App as its host, so page calls, menu picks and
 * destruction come back here; calls go on to the bridge, picks to the menu handler. Events travel
 * the other way, as scripts run in windows that listen for them. The windows share one web context
 * and bridge key, and exit() ends the GTK main loop with a stored code.
 */
#include "shell/app.hpp"

#include <utility>

#include <gtk/gtk.h>

#include "shell/posting_app_handle.hpp"

namespace trovik::shell {

App::App(AppConfig config, std::shared_ptr<Runtime> runtime, const WebDataDirs& web_dirs,
         std::string bridge_key, std::vector<std::shared_ptr<Plugin>> plugins,
         CommandHandler handler, MenuHandler menu_handler)
    : config_(std::move(config)),
      web_context_(make_web_context(config_.lookup_asset, web_dirs)),
      bridge_key_(std::move(bridge_key)),
      alive_(std::make_shared<RunningApp>()),
      handle_(
          std::make_shared<PostingAppHandle>(alive_, std::move(runtime), config_.info.identifier)),
      bridge_(bridge_key_, *config_.capabilities, config_.info, std::move(plugins),
              std::move(handler), *this),
      menu_handler_(std::move(menu_handler)) {
  // Set last, so the shared record points to this App only once every member is built.
  alive_->app = this;
}

App::~App() {
  // The record may outlive the App through the handle, so its pointer is cleared before teardown
  // starts. With quitting_ set, an exit() during teardown returns without touching the main loop,
  // and the windows go before the context they were built with.
  alive_->app = nullptr;
  quitting_ = true;
  windows_.clear();
  g_object_unref(web_context_);
}

std::optional<std::string> App::set_menu(MenuSpec menu) {
  if (auto error = validate_menu(menu)) {
    return error;
  }
  // Reached only by a valid menu; a refused one leaves the former menu in place. Windows take the
  // menu when built, so this call does not change those already open.
  menu_ = std::move(menu);
  return std::nullopt;
}

std::optional<std::string> App::create_window(WindowOptions options) {
  if (windows_.count(options.label) != 0) {
    return "a window with the label " + options.label + " already exists";
  }
  auto origins = page_api_origins(*config_.capabilities, options.label);
  if (auto* error = std::get_if<std::string>(&origins)) {
    return "window " + options.label + ": " + *error;
  }
  auto built = Window::build(*this, *this, options,
                             {web_context_, config_.page_api_scripts, bridge_key_,
                              std::get<0>(origins), config_.window_icon, menu_});
  if (auto* error = std::get_if<std::string>(&built)) {
    return std::move(*error);
  }
  // Registered before it opens, so lookups by label already find the window when its page starts
  // loading.
  Window& window = *windows_.emplace(options.label, std::move(std::get<0>(built))).first->second;
  window.open(options.url, options.visible);
  return std::nullopt;
}

Window* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The pointers do not own: each is good only until its window leaves the map.
std::vector<Window*> App::windows() {
  std::vector<Window*> all;
  for (auto& [label, window] : windows_) {
    all.push_back(window.get());
  }
  return all;
}

void App::eval_in_all_webviews(const std::string& script) {
  for (Window* window : windows()) {
    window->eval(script);
  }
}

void App::deliver(Window& window, const std::string& event, const nlohmann::json& payload) {
  auto ids = window.listeners().listeners_of(event);
  if (!ids.empty()) {
    window.eval_in_bridge_world(event_dispatch_script(event, payload, ids));
  }
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  for (Window* window : windows()) {
    deliver(*window, event, payload);
  }
}

void App::emit_to(const std::string& target, const std::string& event,
                  const nlohmann::json& payload) {
  if (Window* window = this->window(target)) {
    deliver(*window, event, payload);
  }
}

ListenerRegistry* App::listeners(const std::string& webview_label) {
  Window* window = this->window(webview_label);
  return window != nullptr ? &window->listeners() : nullptr;
}

// The first call wins: exit(3) followed by the last window's exit(0) keeps code 3.
void App::exit(int code) {
  if (quitting_) {
    return;
  }
  quitting_ = true;
  exit_code_ = code;
  gtk_main_quit();
}

void App::page_call(const CallSource& source, std::optional<BridgeMessage> message,
                    const std::shared_ptr<InvokeResponder>& responder) {
  bridge_.handle(handle_, source, std::move(message), responder);
}

void App::menu_item_picked(const std::string& id) {
  if (menu_handler_) {
    menu_handler_(*this, MenuEvent{id});
  }
}

// Compares the address as well as the label, so a window that is not the registered one cannot
// remove its namesake.
void App::window_destroyed(Window& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) {
    return;
  }
  // Keeps the window alive until this method returns, while the scan below no longer counts it.
  std::unique_ptr<Window> gone = std::move(it->second);
  windows_.erase(it);
  // The last visible window is gone: the application ends as a desktop program does,
  // rather than run on with only hidden windows that nothing could close.
  bool any_visible = false;
  for (const auto& [label, other] : windows_) {
    any_visible = any_visible || other->visible();
  }
  if (!any_visible) {
    exit(0);
  }
}

}  // namespace trovik::shell
