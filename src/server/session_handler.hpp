#pragma once

// POST "/session": makes a terminal session for one of the page's open main sockets.

#include "server/http.hpp"
#include "server/json_body.hpp"
#include "server/state.hpp"

#include <string>
#include <type_traits>
#include <vector>

namespace trovik::server {

struct CreateSessionBody {
  std::string clientId;
};

// Accepts {"clientId": "..."} (the member exactly once, other members ignored) or a
// one-element array ["..."].
DecodeResult<CreateSessionBody> decode_json_body(const JsonBody& body,
                                                 std::type_identity<CreateSessionBody>);

Response create_session(AppState state, CreateSessionBody body);

// The keys as a debug-style list: each id quoted, with quotation marks, backslashes and
// control characters escaped, separated by ", ", in square brackets.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace trovik::server
