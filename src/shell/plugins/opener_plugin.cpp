/*
 * Opens URLs and reveals files through the desktop, for the page. OpenerPlugin reads the arguments
 * and, for a URL, checks the scope on the calling thread, then moves the launcher call to a
 * blocking task that answers the responder. The launcher reports failure as a text and success as
 * nullopt, so each task turns a text into a rejection. Revealing a file falls back from the file
 * manager's D-Bus call to opening the parent folder.
 */
#include "shell/plugins/opener_plugin.hpp"

#include <filesystem>

#include <gio/gio.h>

#include "common/text.hpp"

namespace trovik::shell {
namespace {

// Takes ownership of `error`: the message is copied first, because freeing the error frees it too.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

class GioDesktopLauncher : public DesktopLauncher {
 public:
  std::optional<std::string> open_uri(const std::string& uri,
                                      const std::optional<std::string>& with) override {
    GError* error = nullptr;
    if (!with) {
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return take_error(error);
      }
      return std::nullopt;
    }
    // A named program gets the URI as its one argument; no shell parses either.
    const char* argv[] = {with->c_str(), uri.c_str(), nullptr};
    // Succeeds as soon as the program has started and does not wait for it, so a later failure or
    // exit code of that program is not reported. The name is looked up in PATH, and the array must
    // end in a null pointer.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                       nullptr, nullptr, &error)) {
      return take_error(error);
    }
    return std::nullopt;
  }

  std::optional<std::string> show_item(const std::string& file_uri) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      return take_error(error);
    }
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    // The format "(^ass)" builds the method's two arguments, a string array from the
    // null-terminated `uris` and an empty startup id. The call consumes the new variant, so only
    // the reply is released here. It waits at most 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      return take_error(error);
    }
    g_variant_unref(reply);
    return std::nullopt;
  }
};

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri != nullptr ? uri : "file://" + path.string();
  g_free(uri);
  return text;
}

// A string argument: absent or null gives nullopt; any other type is an error.
bool read_string(const InvokeCall& call, const std::string& command, const std::string& key,
                 bool required, std::optional<std::string>& out) {
  // On false the call has already been rejected, so the caller must return without answering it
  // again.
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) {
    if (required) {
      call.responder->reject(invalid_args_text(command, key, "missing required key " + key));
      return false;
    }
    return true;
  }
  if (!it->is_string()) {
    call.responder->reject(invalid_args_text(command, key, "expected a string"));
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::shared_ptr<DesktopLauncher> gio_desktop_launcher() {
  return std::make_shared<GioDesktopLauncher>();
}

OpenerPlugin::OpenerPlugin(std::shared_ptr<DesktopLauncher> launcher)
    : launcher_(std::move(launcher)) {}

bool OpenerPlugin::invoke(std::shared_ptr<AppHandle> app, std::string_view command,
                          InvokeCall& call, const manifest::UrlScope& scope) {
  if (command == "open_url") {
    std::optional<std::string> url;
    std::optional<std::string> with;
    // The `||` stops at the first bad argument, so the call is rejected only once.
    if (!read_string(call, "open_url", "url", true, url) ||
        !read_string(call, "open_url", "with", false, with)) {
      return true;
    }
    // The scope is checked against the URL and the named program together, before anything is
    // started.
    if (!manifest::opener_scope_allows(scope, *url, with)) {
      call.responder->reject(manifest::opener_refusal_text(*url, with));
      return true;
    }
    // The task may outlive this invoke, so it captures copies and the responder rather than a
    // reference to `call`.
    app->spawn_blocking([launcher = launcher_, responder = call.responder, url = *url, with] {
      if (auto error = launcher->open_uri(url, with)) {
        responder->reject(*error);
      } else {
        responder->resolve(nullptr);
      }
    });
    return true;
  }
  if (command == "reveal_item_in_dir") {
    std::optional<std::string> path;
    if (!read_string(call, "reveal_item_in_dir", "path", true, path)) {
      return true;
    }
    app->spawn_blocking([launcher = launcher_, responder = call.responder, path = *path] {
      std::error_code ec;
      // Fails when the item does not exist. It also resolves symbolic links, so revealing a link
      // shows its target in the target's own folder.
      const auto item = std::filesystem::canonical(path, ec);
      if (ec) {
        responder->reject(text::os_error_text(ec.value()));
        return;
      }
      // Without a file manager that speaks ShowItems, the folder that holds the item
      // is the closest the desktop can show.
      if (launcher->show_item(file_uri(item))) {
        // The ShowItems error is dropped here; the page only learns of a failure when opening the
        // folder fails too.
        if (auto error = launcher->open_uri(file_uri(item.parent_path()), std::nullopt)) {
          responder->reject(*error);
          return;
        }
      }
      responder->resolve(nullptr);
    });
    return true;
  }
  // Nothing has been answered at this point; the branches above return true even when they reject.
  return false;
}

}  // namespace trovik::shell
