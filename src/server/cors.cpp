/*
 * Matches a request's origin against a fixed list and builds the answer to a preflight, which
 * carries an allow-origin header only when the request named a listed origin.
 */
#include "server/cors.hpp"

#include "trovik/build_config.hpp"

namespace trovik::server {

std::array<std::string_view, 2> allowed_origins() {
  return {build::DASHBOARD_URL, "http://localhost:3000"};
}

CorsHeaders prepare_cors(const RequestView& request) {
  CorsHeaders cors;
  auto origin = request.first_value("origin");
  if (origin) {
    for (std::string_view allowed : allowed_origins()) {
      if (*origin == allowed) {
        // With an origin missing or not listed, allow_origin stays empty and the header is left
        // out.
        cors.allow_origin = std::string(allowed);
      }
    }
  }
  return cors;
}

Response preflight_response(const CorsHeaders& cors) {
  Response response = empty_response(http::status::ok);
  response.set(http::field::vary, CORS_VARY);
  if (cors.allow_origin) {
    response.set(http::field::access_control_allow_origin, *cors.allow_origin);
  }
  response.set(http::field::access_control_allow_methods, CORS_ALLOW_METHODS);
  response.set(http::field::access_control_allow_headers, "*");
  return response;
}

}  // namespace trovik::server
