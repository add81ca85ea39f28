#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/menu.hpp"

// The GTK and WebKit objects a window holds, named without their headers so that the
// shell's users do not see them.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;

namespace trovik::shell {

class App;
class Window;
struct BridgeMessage;
struct CallSource;

// A start-up script of a web view, run in the top-level frame of each document before
// the document's own scripts. With `origins`, only in documents of exactly those
// origins; without, in every document.
struct PageScript {
  std::string source;
  std::vector<std::string> origins;
};

// What a web view shows first: one of the program's own pages (a path in the embedded
// asset table, such as "splashscreen.html") or an external URL.
struct WebviewUrl {
  bool local = false;
  std::string value;

  static WebviewUrl app(std::string path) { return {true, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {false, std::move(url)}; }
  // The URI to load: trovik://localhost/<path> for our own pages.
  std::string to_uri() const;
};

struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind;
  std::string url;
};

using PageLoadHandler = std::function<void(Window&, const PageLoadEvent&)>;

struct WindowOptions {
  std::string label;
  WebviewUrl url;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool center = false;
  bool visible = true;
  std::vector<PageScript> init_scripts;
  PageLoadHandler on_page_load;
};

// RGBA pixels, 4 bytes per pixel, rows top to bottom.
struct WindowIconData {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the app gives each window, borrowed while the window is built.
struct WindowSetup {
  // The web context that every web view of the app shares.
  WebKitWebContext* web_context;
  // The page API scripts, the core one first, and the bridge key. They run in the
  // top-level frame of documents of `page_api_origins` only (the bridge script in its
  // own world, with the key), before the window's own start-up scripts. A window without
  // such origins gets neither.
  const std::vector<std::string>& page_api_scripts;
  const std::string& bridge_key;
  const std::vector<std::string>& page_api_origins;
  // Icon pixels that do not fill width x height are no icon.
  const std::optional<WindowIconData>& icon;
  // Shown as the menu bar when set.
  const std::optional<MenuSpec>& menu;
};

// What a window hands to the app that keeps it. The app implements it privately, so
// only the app opens windows.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A call the page posted on the IPC channel (nothing when it is not a well-formed
  // message), with where it came from; `responder` answers the page's Promise.
  virtual void page_call(const CallSource& source, std::optional<BridgeMessage> message,
                         const std::shared_ptr<InvokeResponder>& responder) = 0;
  // The user picked a custom item of the window's menu bar.
  virtual void menu_item_picked(const std::string& id) = 0;
  // The window's GTK window is being destroyed: the host lets go of the Window, which
  // is deleted by this call.
  virtual void window_destroyed(Window& window) = 0;
};

// One window with its one web view (whose label is the window's). Main thread only;
// found again through App::window by label, never kept across main-loop turns.
class Window {
 public:
  // Builds the GTK window and its web view: the page API and bridge scripts and the
  // window's own start-up scripts, the IPC channel, the icon and the menu bar. Nothing is
  // loaded or shown yet. The error text names the window when a script is limited to an
  // origin that does not parse or the IPC channel cannot be registered.
  static std::variant<std::unique_ptr<Window>, std::string> build(App& app, WindowHost& host,
                                                                  const WindowOptions& options,
                                                                  const WindowSetup& setup);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Starts loading the first page, shows the window when `visible`, and gives the web
  // view the keyboard focus. The app calls it once it keeps the window, so that the
  // first page's events find the window by its label.
  void open(const WebviewUrl& url, bool visible);

  const std::string& label() const { return label_; }
  App& app() { return app_; }
  // The web view's current URI (empty before the first load).
  std::string url() const;

  void show();
  void hide();
  void set_focus();
  // Destroys the window; `this` is gone when the call returns.
  void close();
  // Whether the window is shown.
  bool visible() const;
  // Evaluates `script` in the current page without waiting; failures are ignored.
  void eval(const std::string& script);
  // The same in the bridge's script world, out of the page scripts' reach.
  void eval_in_bridge_world(const std::string& script);

  ListenerRegistry& listeners() { return listeners_; }

 private:
  // The GTK and WebKit signal handlers, defined with the window's code.
  struct Signals;

  Window(App& app, WindowHost& host, std::string label, PageLoadHandler on_page_load);

  std::optional<std::string> add_scripts(const WindowOptions& options, const WindowSetup& setup);
  std::optional<std::string> connect_ipc_channel();
  void build_widgets(const WindowOptions& options, const WindowSetup& setup);

  App& app_;
  WindowHost& host_;
  std::string label_;
  PageLoadHandler on_page_load_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  ListenerRegistry listeners_;
  bool load_failed_ = false;
  bool loading_error_page_ = false;
  std::optional<std::string> error_page_uri_;
};

}  // namespace trovik::shell
