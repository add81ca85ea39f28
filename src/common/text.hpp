#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovik::text {

// Decodes bytes as UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode white space (the White_Space property) from UTF-8 text.
std::string_view trim(std::string_view text);

// Splits at line feeds: a carriage return before a line feed belongs to the line end, a
// last line without a line feed counts, a final line feed opens no further line.
std::vector<std::string> split_lines(std::string_view text);

// Whether the text is an HTTP token (a method, a header name, a media type part).
bool is_http_token(std::string_view text);

// An operating-system error as the page and the log see it: the system's description
// followed by " (os error N)".
std::string os_error_text(int error_number);

}  // namespace trovik::text
