/*
 * Turns a request path into a content type and an asset-table path, working from the path's text
 * alone.
 */
#include "shell/asset_scheme.hpp"

#include <array>
#include <utility>

namespace trovik::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> TYPES{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".png", "image/png"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  // Endings are compared case and all: "/a.css" gives "text/css", while "/A.CSS" falls through to
  // the binary default.
  for (const auto& [ending, type] : TYPES) {
    if (path.size() >= ending.size() && path.substr(path.size() - ending.size()) == ending) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::string asset_path_for(std::string_view uri_path) {
  if (uri_path.empty()) {
    return "/";
  }
  // A relative path gains its slash: "a.js" becomes "/a.js".
  if (uri_path.front() != '/') {
    return "/" + std::string(uri_path);
  }
  return std::string(uri_path);
}

}  // namespace trovik::shell
