/*
 * Builds the web context in two steps: a website data manager, persistent or ephemeral depending
 * on whether there is a data directory, then the context with the local scheme registered on it.
 * After that, requests for the scheme run serve_asset, which looks up the path and answers from
 * memory. The lookup is reached by pointer, so requests use the caller's own object and not a
 * copy.
 */
#include "shell/web_context.hpp"

#include <string>

#include <webkit2/webkit2.h>

#include "manifest/capabilities.hpp"
#include "shell/asset_scheme.hpp"

namespace trovik::shell {

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<const AssetLookup*>(data);
  std::string path = asset_path_for(webkit_uri_scheme_request_get_path(request));
  std::optional<std::vector<std::uint8_t>> bytes;
  // An empty std::function would throw when called; without a lookup each path gives 404.
  if (lookup) {
    bytes = lookup(path);
  }
  // The bytes are copied, so the response does not depend on `bytes`. A file that exists but is
  // empty still has a value and gives 200 with length 0, while a missing one gives 404.
  GBytes* body = bytes ? g_bytes_new(bytes->data(), bytes->size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  if (bytes) {
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response,
                                                std::string(content_type_for(path)).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

WebKitWebContext* make_web_context(const AssetLookup& lookup, const WebDataDirs& dirs) {
  WebKitWebsiteDataManager* data = nullptr;
  if (dirs.data_dir) {
    const std::string data_dir = dirs.data_dir->string();
    // Without a cache directory the cache shares the data directory.
    const std::string cache_dir = dirs.cache_dir ? dirs.cache_dir->string() : data_dir;
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
    // Without a file of its own WebKit keeps cookies in memory only.
    const std::string cookies = (*dirs.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the manager.
  g_object_unref(data);

  std::string scheme(manifest::LOCAL_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset,
                                         const_cast<AssetLookup*>(&lookup), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Only our own pages may load or link our own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return context;
}

}  // namespace trovik::shell
