#pragma once

// The front of the server: what is decided about a request from its head alone, before
// any body is read or any handler runs. In order: the cross-origin headers, the preflight
// answer (any OPTIONS request), the request target, the route, the secret check, the
// method, the path parameters and, for a JSON route, the content type and the declared
// length. Plain functions without I/O, so that they can be tested and fuzzed on their own.

#include "server/cors.hpp"
#include "server/http.hpp"
#include "server/routes.hpp"

#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace trovik::server {

// The largest request head (request line and header lines) the server reads.
inline constexpr std::size_t HEADER_LIMIT = 16 * 1024;

using RequestParser = http::request_parser<http::string_body>;

// Reads one header block (up to and including its blank line) into a fresh parser with
// the server's limits: the head at most HEADER_LIMIT, the body judged later per route.
// False when the block is not one well-formed request head, or continues a header line
// on the next (obsolete line folding); the server then answers 400 "Bad Request" and
// closes the connection.
bool parse_request_head(RequestParser& parser, std::string_view block);

struct FrontDecision {
  CorsHeaders cors;
  std::optional<Response> answer;  // the answer, when the head alone decides it
  const Route* route = nullptr;    // otherwise the route to go on with,
  PathParams params;               // with its percent-decoded path parameters
};

// Decides a request from its parsed head. The length the head declares comes from the
// parser. Every answer here is final except that the caller adds the cross-origin headers to
// all but the preflight.
FrontDecision decide_front(const Router& router, const RequestParser& parser,
                           const RequestView& request);

}  // namespace trovik::server
