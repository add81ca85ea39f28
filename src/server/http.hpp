#pragma once

// The HTTP message types of the local server and the few helpers every stage shares.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace trovik::server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A request as received: the parsed message and the header block exactly as it came in.
// The parser drops white space at the end of a header value, but the secret and the
// subprotocol are compared with no trimming at all, so those are read from the raw block.
struct RequestView {
  const Request& message;
  std::string_view raw_header;  // request line and header lines, up to the blank line

  // The value of the first header line with this name (ASCII case-insensitive), with the
  // white space after the colon removed and nothing else changed.
  std::optional<std::string_view> first_raw(std::string_view name) const;

  // The same value as HTTP reads it: the optional white space at its end is not part of
  // it either. Every header but `authorization` and the subprotocol is read so.
  std::optional<std::string_view> first_value(std::string_view name) const;
};

// Whether a header line of the block continues the line before it (begins with a space or
// a tab): the obsolete line folding, which a server must refuse with 400, since a check of
// the first physical line alone would judge a value that is really longer.
bool has_folded_line(std::string_view raw_header);

// Whether every byte is a tab or lies between 0x20 and 0x7E.
bool is_visible_text(std::string_view value);

// The first header value with this name when it is visible text, else the empty text.
std::string visible_header(const RequestView& request, std::string_view name);

Response empty_response(http::status status);
Response text_response(http::status status, std::string body);
Response json_response(http::status status, std::string body);

}  // namespace trovik::server
