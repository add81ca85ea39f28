#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace trovik::shell {

// Finds one of the program's own files by its asset-table path; nothing when there is
// no such file.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;

// Sets up WebKit's default web context, which every web view of the app shares: requests
// on our own scheme are answered from `lookup` (200 with the file's content type, or 404
// with an empty body), and WebKit treats our own scheme as local and secure, so only our
// own pages may load or link our own pages. Main thread, once, before the first web
// view; `lookup` is borrowed and must outlive the event loop.
void set_up_web_context(const AssetLookup& lookup);

}  // namespace trovik::shell
