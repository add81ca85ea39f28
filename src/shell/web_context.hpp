#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace trovik::shell {

// Finds one of the program's own files by its asset-table path; nothing when there is
// no such file.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;

// Where the web views keep what websites store, like a browser profile: cookies, local
// storage, databases and the like under `data_dir`, the HTTP cache under `cache_dir`.
// Without a data directory nothing is kept beyond the run.
struct WebDataDirs {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
};

// Makes the web context that every web view of the app shares: website data kept as
// `dirs` says, cookies in the SQLite file "cookies.sqlite" in the data directory;
// requests on our own scheme answered from `lookup` (200 with the file's content type,
// or 404 with an empty body); our own scheme treated as local and secure, so only our
// own pages may load or link our own pages. Main thread, once, before the first web
// view; `lookup` is borrowed and must outlive the context, which the caller releases
// with g_object_unref.
WebKitWebContext* make_web_context(const AssetLookup& lookup, const WebDataDirs& dirs);

}  // namespace trovik::shell
