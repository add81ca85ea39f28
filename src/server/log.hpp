#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace trovik::server {

// Writes one diagnostic line (a newline is added) in a single call, so lines from
// concurrent tasks never interleave, and flushes it at once.
void log_out(std::string_view line);
void log_err(std::string_view line);

// A value from outside the process (an id, a path segment, a text that holds one) as a log
// line shows it: the backslash, control characters and, when given, the quotation mark
// that encloses the value are written as escapes, so that a value can neither end its
// line, nor fake another, nor close its quotes early. Everything else stays as it is.
std::string log_value(std::string_view value, char quote = '\0');

// "{what} failed: {reason}" for a task or thread that ended with an exception (no line
// when `error` is empty), so that nothing a task throws ends the process unsaid.
void log_failure(std::string_view what, std::exception_ptr error);

}  // namespace trovik::server
