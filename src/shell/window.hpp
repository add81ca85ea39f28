#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/events.hpp"

namespace trovik::shell {

class App;
class Window;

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

// One window with its one web view (whose label is the window's). Main thread only;
// found again through App::window by label, never kept across main-loop turns.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  App& app() { return app_; }
  // The web view's current URI (empty before the first load).
  std::string url() const;

  void show();
  void hide();
  void set_focus();
  // Destroys the window; `this` is gone when the call returns.
  void close();
  // Evaluates `script` in the current page without waiting; failures are ignored.
  void eval(const std::string& script);

  ListenerRegistry& listeners() { return listeners_; }
  WebKitWebView* web_view() { return web_view_; }

 private:
  friend class App;
  Window(App& app, std::string label, PageLoadHandler on_page_load);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  App& app_;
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
