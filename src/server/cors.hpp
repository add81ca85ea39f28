#pragma once

// The cross-origin layer: the outermost stage of every request.

#include "server/http.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::server {

// The production dashboard origin and the local development origin, compared byte for
// byte with a request's `origin` header.
std::array<std::string_view, 2> allowed_origins();

inline constexpr std::string_view CORS_ALLOW_METHODS = "GET,POST,OPTIONS";
inline constexpr std::string_view CORS_VARY =
    "origin, access-control-request-method, access-control-request-headers";
inline constexpr std::string_view CORS_EXPOSE_HEADERS = "access-control-allow-private-network";

// The headers the layer prepares for one request.
struct CorsHeaders {
  std::optional<std::string> allow_origin;  // only for an allowed origin
};

CorsHeaders prepare_cors(const RequestView& request);

// The answer to every OPTIONS request, on any path.
Response preflight_response(const CorsHeaders& cors);

// Adds the layer's headers to any other answer (101 included): the prepared ones replace
// headers of the same name, the `vary` value is added to an existing `vary`.
template <class Fields>
void add_cors_headers(Fields& headers, const CorsHeaders& cors) {
  headers.set(http::field::access_control_expose_headers, CORS_EXPOSE_HEADERS);
  auto existing = headers.find(http::field::vary);
  if (existing == headers.end()) {
    headers.set(http::field::vary, CORS_VARY);
  } else {
    std::string joined(existing->value());
    joined += ", ";
    joined += CORS_VARY;
    headers.set(http::field::vary, joined);
  }
  if (cors.allow_origin) {
    headers.set(http::field::access_control_allow_origin, *cors.allow_origin);
  }
}

}  // namespace trovik::server
