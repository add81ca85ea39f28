#pragma once

#include <string_view>

namespace trovik::server {

// Writes one diagnostic line (a newline is added) in a single call, so lines from
// concurrent tasks never interleave, and flushes it at once.
void log_out(std::string_view line);
void log_err(std::string_view line);

}  // namespace trovik::server
