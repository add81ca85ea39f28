/*
 * Turns the body of a session request into a client id and records a new session for it under a
 * fresh id. The decoder runs first and settles the shape of the JSON, so the handler only has to
 * check that the id belongs to an open main connection. The two shared maps are locked one after
 * the other, never together.
 */
#include "server/session_handler.hpp"

#include "server/ids.hpp"
#include "server/log.hpp"

namespace trovik::server {

DecodeResult<CreateSessionBody> decode_json_body(const JsonBody& body,
                                                 std::type_identity<CreateSessionBody>) {
  const nlohmann::json& value = body.value;
  if (value.is_object()) {
    // Checked before the lookup because the parsed object holds one value per key:
    // {"clientId":"a","clientId":"b"} would otherwise pass as an ordinary object.
    if (body.repeated_keys.count("clientId") != 0) {
      return BodyRejection{.message = "duplicate field `clientId`"};
    }
    auto it = value.find("clientId");
    if (it == value.end()) {
      return BodyRejection{.message = "missing field `clientId`"};
    }
    if (!it->is_string()) {
      return BodyRejection{.message = "clientId: invalid type: " + json_type_name(*it) +
                                      ", expected a string"};
    }
    return CreateSessionBody{it->get<std::string>()};
  }
  if (value.is_array()) {
    if (value.empty()) {
      return BodyRejection{.message =
                               "invalid length 0, expected struct CreateSessionBody "
                               "with 1 element"};
    }
    // The element's type is checked before the length, so [1,2] is answered as a wrong type, while
    // ["a","b"] gets as far as the 400 below.
    if (!value[0].is_string()) {
      return BodyRejection{.message =
                               "invalid type: " + json_type_name(value[0]) + ", expected a string"};
    }
    if (value.size() > 1) {
      // The one-element form followed by more is malformed text rather than a wrong shape.
      return BodyRejection{http::status::bad_request, "trailing elements after the client id"};
    }
    return CreateSessionBody{value[0].get<std::string>()};
  }
  return BodyRejection{.message = "invalid type: " + json_type_name(value) +
                                  ", expected struct CreateSessionBody"};
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += '"' + log_value(items[i], '"') + '"';
  }
  out += ']';
  return out;
}

Response create_session(AppState state, CreateSessionBody body) {
  {
    // The lock covers both the logged list and the lookup, so the ids in the log line are the ones
    // the decision is based on, for refused requests too.
    std::lock_guard lock(state.main_conns->mutex);
    std::vector<std::string> known;
    known.reserve(state.main_conns->map.size());
    for (const auto& [id, conn] : state.main_conns->map) {
      known.push_back(id);
    }
    log_out("[session] create_session: clientId='" + log_value(body.clientId, '\'') +
            "', known_ids=" + debug_list(known));
    if (state.main_conns->map.find(body.clientId) == state.main_conns->map.end()) {
      return text_response(http::status::bad_request, "Invalid connection id");
    }
  }
  std::string session_id = new_uuid_v4();
  SessionState session;
  session.client_id = std::move(body.clientId);
  {
    // The session starts with no socket attached, so output sent to it is dropped until ws_tx is
    // set.
    std::lock_guard lock(state.sessions->mutex);
    state.sessions->map.insert_or_assign(session_id, std::move(session));
  }
  return json_response(http::status::ok, nlohmann::json{{"sessionId", session_id}}.dump());
}

}  // namespace trovik::server
