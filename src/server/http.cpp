/*
 * Reads header values straight from the raw block and builds the plain answers. The other header
 * readers build on first_raw, which scans physical lines and so relies on has_folded_line having
 * ruled out continued ones. The views returned point into raw_header and are valid only as long as
 * that block.
 */
#include "server/http.hpp"

#include <boost/beast/core/string.hpp>

namespace trovik::server {

std::optional<std::string_view> RequestView::first_raw(std::string_view name) const {
  std::string_view rest = raw_header;
  // Skip the request line.
  auto line_end = rest.find("\r\n");
  if (line_end == std::string_view::npos) {
    return std::nullopt;
  }
  rest.remove_prefix(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    // The last line may lack its CRLF; then it takes all that remains and the loop ends.
    rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 2);
    auto colon = line.find(':');
    // Lines without a colon are skipped, the blank line among them.
    if (colon == std::string_view::npos || !boost::beast::iequals(line.substr(0, colon), name)) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    // The first match decides even when its value is empty: the result is then an empty view, not
    // nullopt.
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> RequestView::first_value(std::string_view name) const {
  auto value = first_raw(name);
  while (value && !value->empty() && (value->back() == ' ' || value->back() == '\t')) {
    value->remove_suffix(1);
  }
  return value;
}

bool has_folded_line(std::string_view raw_header) {
  for (auto line_end = raw_header.find("\r\n"); line_end != std::string_view::npos;
       line_end = raw_header.find("\r\n", line_end + 2)) {
    // The block normally ends in CRLF, so the byte after a line end may not exist.
    if (line_end + 2 < raw_header.size() &&
        (raw_header[line_end + 2] == ' ' || raw_header[line_end + 2] == '\t')) {
      return true;
    }
  }
  return false;
}

bool is_visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return false;
    }
  }
  return true;
}

// A missing header, an empty one and one with other bytes all give the empty text, so callers
// cannot tell them apart. Spaces at the end are kept.
std::string visible_header(const RequestView& request, std::string_view name) {
  auto value = request.first_raw(name);
  if (!value || !is_visible_text(*value)) {
    return {};
  }
  return std::string(*value);
}

Response empty_response(http::status status) {
  Response response{status, 11};
  response.prepare_payload();
  return response;
}

Response text_response(http::status status, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  response.prepare_payload();
  return response;
}

Response json_response(http::status status, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

}  // namespace trovik::server
