/*
 * Builds a top-level GTK window around one web view and ties it to a WindowHost. The content
 * manager gets its scripts and message channel before the widgets are made, so the first document,
 * loaded by open(), already finds both in place. From then on WebKit's signals drive it: load
 * events become page-load callbacks, and script messages become host calls, each with a responder
 * for its answer. The widget pointers turn null when GTK destroys the window, which may happen
 * before the object itself goes.
 */
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/menu_bar.hpp"
#include "shell/page_scripts.hpp"
#include "shell/script_reply_responder.hpp"

namespace trovik::shell {

namespace {

const char* editing_command(MenuItemSpec::Kind kind) {
  switch (kind) {
    case MenuItemSpec::Kind::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case MenuItemSpec::Kind::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case MenuItemSpec::Kind::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    default:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
}

// A script for the top-level frame of each document, before the document's own scripts:
// in the page's world or, with `world`, in that isolated world; with an allow list, in
// documents of those URL patterns only.
void add_user_script(WebKitUserContentManager* content, const std::string& source,
                     const std::vector<std::string>* allow_list, const char* world = nullptr) {
  std::vector<const char*> patterns;
  if (allow_list != nullptr) {
    for (const auto& pattern : *allow_list) {
      patterns.push_back(pattern.c_str());
    }
    // WebKit reads the list up to a null pointer. The entries borrow the strings of `allow_list`,
    // which must live until the script is made below.
    patterns.push_back(nullptr);
  }
  const char* const* allow = allow_list != nullptr ? patterns.data() : nullptr;
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             allow, nullptr)
          : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

GdkPixbuf* icon_pixbuf(const WindowIconData& icon) {
  // Rejects data that is not exactly four bytes per pixel, since the pixbuf would read past the
  // end of a shorter buffer. A 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes, in rows of 128.
  // Starting with size_t keeps the product from being computed in a narrower type.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::string WebviewUrl::to_uri() const {
  if (!local) {
    return value;
  }
  std::string path = value;
  // Drops one leading slash, so "/a.html" and "a.html" both give the origin followed by "/a.html";
  // an empty value gives the origin and "/".
  if (!path.empty() && path.front() == '/') {
    path.erase(0, 1);
  }
  return local_page_origin() + "/" + path;
}

struct Window::Signals {
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // After a failed load WebKit loads its error page for the failing URI as a load
        // of its own; that page is not the page that was asked for.
        self->loading_error_page_ = self->error_page_uri_ && *self->error_page_uri_ == self->url();
        // The mark serves one start only. A failed load of page A sets it to A; the error page
        // then starts with URI A and is recognised, while a retry of A after that finds no mark
        // and counts as a real load.
        self->error_page_uri_.reset();
        self->load_failed_ = false;
        if (!self->loading_error_page_ && self->on_page_load_) {
          self->on_page_load_(*self, {PageLoadEvent::Kind::Started, self->url()});
        }
        break;
      case WEBKIT_LOAD_COMMITTED:
        // A new document: the old one's listeners are gone with it.
        self->listeners_.clear();
        break;
      case WEBKIT_LOAD_FINISHED:
        // A load that failed (no network, refused connection) has not finished loading
        // a page, and neither has the error page shown for it: the splash stays and the
        // main window stays hidden.
        if (!self->load_failed_ && !self->loading_error_page_ && self->on_page_load_) {
          self->on_page_load_(*self, {PageLoadEvent::Kind::Finished, self->url()});
        }
        break;
      default:
        break;
    }
  }

  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                              gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Set for quiet failures too, because WebKit still signals a finish after a failure, and this
    // flag holds the finished event back.
    self->load_failed_ = true;
    // WebKit shows no error page for a load that was cancelled or turned into a download.
    bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                 g_error_matches(error, WEBKIT_POLICY_ERROR,
                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    // A mark left by a quiet failure would make the next real load of the same URI pass for an
    // error page and lose its events.
    if (failing_uri != nullptr && !quiet) {
      self->error_page_uri_ = failing_uri;
    }
    return FALSE;
  }

  static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    std::optional<BridgeMessage> parsed = parse_bridge_message(text);
    // Made even when the parse failed, so the call still has a way to be answered; "?" then takes
    // the place of the command name.
    auto responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(value),
                                                            parsed ? parsed->command : "?");
    CallSource source{self->label_, self->label_, self->url()};
    self->host_.page_call(source, std::move(parsed), responder);
    // TRUE tells WebKit that the reply is taken care of; the responder's own reference allows it
    // to come later.
    return TRUE;
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Cleared before the host is told, so url() and visible() give an empty string and false
    // during that call. The host call comes last, so nothing here depends on the window after it.
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    self->host_.window_destroyed(*self);
  }
};

Window::Window(App& app, WindowHost& host, std::string label, PageLoadHandler on_page_load)
    : app_(app), host_(host), label_(std::move(label)), on_page_load_(std::move(on_page_load)) {}

std::variant<std::unique_ptr<Window>, std::string> Window::build(App& app, WindowHost& host,
                                                                 const WindowOptions& options,
                                                                 const WindowSetup& setup) {
  std::unique_ptr<Window> window(new Window(app, host, options.label, options.on_page_load));
  window->content_ = webkit_user_content_manager_new();
  // On an early return the unique_ptr destroys the half-built window, whose destructor checks each
  // pointer before releasing it.
  if (auto error = window->add_scripts(options, setup)) {
    return std::move(*error);
  }
  if (auto error = window->connect_ipc_channel()) {
    return std::move(*error);
  }
  window->build_widgets(options, setup);
  return window;
}

std::optional<std::string> Window::add_scripts(const WindowOptions& options,
                                               const WindowSetup& setup) {
  auto unparsable = [&] {
    return "window " + label_ + ": a start-up script is limited to an origin that does not parse";
  };
  if (!setup.page_api_origins.empty()) {
    auto allow_list = allow_list_for(setup.page_api_origins);
    // Stops the build instead of adding the script without a restriction, because add_user_script
    // takes a null list to mean every URL.
    if (!allow_list) {
      return unparsable();
    }
    const std::string world(BRIDGE_WORLD);
    // The bridge script gets the key and runs in the isolated world, where page scripts cannot see
    // its variables; the page API scripts below run in the page's own world.
    add_user_script(content_, bridge_script(setup.bridge_key, setup.page_api_origins), &*allow_list,
                    world.c_str());
    for (const auto& source : setup.page_api_scripts) {
      add_user_script(content_, origin_guarded_script(source, setup.page_api_origins),
                      &*allow_list);
    }
  }
  for (const auto& script : options.init_scripts) {
    // No origins means every page here, unlike the page API origins above, where it means that
    // nothing is added.
    if (script.origins.empty()) {
      add_user_script(content_, script.source, nullptr);
      continue;
    }
    auto allow_list = allow_list_for(script.origins);
    if (!allow_list) {
      return unparsable();
    }
    add_user_script(content_, origin_guarded_script(script.source, script.origins), &*allow_list);
  }
  return std::nullopt;
}

// The one channel the page's calls arrive on, in the bridge's world only; each message
// goes to the host with the window's label and the web view's current URI as its source.
std::optional<std::string> Window::connect_ipc_channel() {
  std::string detail = "script-message-with-reply-received::" + std::string(IPC_HANDLER_NAME);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // detail after "::" limits the callback to this handler name.
  g_signal_connect(content_, detail.c_str(), G_CALLBACK(Signals::script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, std::string(IPC_HANDLER_NAME).c_str(), std::string(BRIDGE_WORLD).c_str())) {
    return "window " + label_ + ": the IPC handler could not be registered";
  }
  return std::nullopt;
}

void Window::build_widgets(const WindowOptions& options, const WindowSetup& setup) {
  // The context and content manager can be given only at construction. The view takes its own
  // reference to the manager, so ours is still released in the destructor.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.web_context,
                                           "user-content-manager", content_, nullptr));
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(Signals::load_changed), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(Signals::load_failed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window_);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_default_size(gtk_window, options.width, options.height);
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = options.min_size->first;
    hints.min_height = options.min_size->second;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }
  if (setup.icon) {
    if (GdkPixbuf* pixbuf = icon_pixbuf(*setup.icon)) {
      gtk_window_set_icon(gtk_window, pixbuf);
      g_object_unref(pixbuf);
    }
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (setup.menu) {
    GtkAccelGroup* accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(gtk_window, accel_group);
    // The menu bar dies with this window, so its items may call back into it.
    GtkWidget* bar = build_menu_bar(
        *setup.menu, accel_group, [this](const std::string& id) { host_.menu_item_picked(id); },
        [this](MenuItemSpec::Kind kind) {
          webkit_web_view_execute_editing_command(web_view_, editing_command(kind));
        });
    g_object_unref(accel_group);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  // Shows the contents but not the window itself, which stays hidden until open() or show().
  gtk_widget_show_all(box);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::destroy), this);
}

void Window::open(const WebviewUrl& url, bool visible) {
  webkit_web_view_load_uri(web_view_, url.to_uri().c_str());
  if (visible) {
    gtk_widget_show(window_);
  }
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
}

Window::~Window() {
  // Handlers go first, so that destroying the window below does not call the host about an object
  // already being destroyed. Once GTK has destroyed the window, the widget pointers are null and
  // just the content manager is left to release.
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (web_view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(web_view_, this);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

std::string Window::url() const {
  // The URI is null before the first load, and the view is null once the widget is gone; both give
  // an empty string.
  const char* uri = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
  return uri != nullptr ? uri : "";
}

void Window::show() {
  gtk_widget_show(window_);
}

void Window::hide() {
  gtk_widget_hide(window_);
}

void Window::set_focus() {
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::close() {
  gtk_widget_destroy(window_);
}

bool Window::visible() const {
  return window_ != nullptr && gtk_widget_get_visible(window_);
}

void Window::eval(const std::string& script) {
  // The null world name means the page's own world. With no callback given, a result or script
  // error is not reported here.
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::eval_in_bridge_world(const std::string& script) {
  const std::string world(BRIDGE_WORLD);
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace trovik::shell
