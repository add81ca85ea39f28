/*
 * Decides whether a request may reach its route, by comparing its authorization header with the
 * launch secret or by letting a WebSocket upgrade pass to a socket route.
 */
#include "server/auth.hpp"

#include <boost/beast/core/string.hpp>

namespace trovik::server {

bool is_websocket_upgrade_request(const RequestView& request) {
  if (request.message.method() != http::verb::get) {
    return false;
  }
  auto upgrade = request.first_value("upgrade");
  return upgrade && is_visible_text(*upgrade) && boost::beast::iequals(*upgrade, "websocket");
}

bool secret_matches(std::string_view presented, std::string_view secret) {
  if (presented.size() != secret.size()) {
    return false;
  }
  unsigned char difference = 0;
  // Differences are gathered with OR and the loop has no early exit, so its length depends on the
  // secret's size alone.
  for (std::size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  }
  return difference == 0;
}

std::optional<Response> require_auth_header(const AppState& state, const RequestView& request,
                                            bool socket_route) {
  // Both conditions are needed: an upgrade request to another route, or a plain GET to a socket
  // route, still has to present the header.
  if (socket_route && is_websocket_upgrade_request(request)) {
    return std::nullopt;
  }
  if (secret_matches(visible_header(request, "authorization"), state.secret)) {
    return std::nullopt;
  }
  return empty_response(http::status::unauthorized);
}

}  // namespace trovik::server
