#pragma once

#include <optional>
#include <string_view>

namespace trovik::http_status {

// The standard reason phrase of an HTTP status code ("Not Found" for 404), as the IANA
// registry names it; nothing for a code without one.
std::optional<std::string_view> reason_phrase(long status);

}  // namespace trovik::http_status
