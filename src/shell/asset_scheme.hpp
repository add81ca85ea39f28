#pragma once

#include <string>
#include <string_view>

namespace trovik::shell {

// The content type of one of the program's own files, by its name's ending.
std::string_view content_type_for(std::string_view path);

// The asset-table path of a request on our own scheme: the URI's path, with "/" for an
// empty one.
std::string asset_path_for(std::string_view uri_path);

}  // namespace trovik::shell
