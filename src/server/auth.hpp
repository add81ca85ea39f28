#pragma once

// The secret check: every request but a socket upgrade must carry the per-launch secret
// as its whole `authorization` header.

#include "server/http.hpp"
#include "server/state.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace trovik::server {

// Whether the request asks for a WebSocket upgrade in the sense of the exemption: GET, and
// a first `upgrade` value of visible text equal to "websocket" ignoring ASCII case.
bool is_websocket_upgrade_request(const RequestView& request);

// Whether a presented value is the secret, byte for byte and in length. The time taken
// does not depend on where the two first differ.
bool secret_matches(std::string_view presented, std::string_view secret);

// Nothing when the request may go on to its route; otherwise the 401 answer.
// `socket_route` tells whether the path is matched by one of the two socket routes, which
// check the secret as the WebSocket subprotocol instead.
std::optional<Response> require_auth_header(const AppState& state, const RequestView& request,
                                            bool socket_route);

}  // namespace trovik::server
