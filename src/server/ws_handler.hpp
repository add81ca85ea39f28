#pragma once

// The two WebSockets: the main socket (control messages, one per page connection) and the
// session sockets (one terminal stream each).

#include "server/http.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace trovik::server {

// Main socket, GET "/ws".
SocketDecision main_ws(const AppState& state, const RequestView& request);
boost::asio::awaitable<void> handle_main_socket(std::shared_ptr<WsStream> ws, AppState state);
boost::asio::awaitable<void> main_socket_reader(std::shared_ptr<WsStream> ws,
                                                QueueSender<WsMessage> tx,
                                                std::shared_ptr<AppHandle> app_handle,
                                                Sessions sessions);
boost::asio::awaitable<void> main_socket_writer(std::shared_ptr<WsStream> ws,
                                                QueueReceiver<WsMessage> rx);

// Session socket, GET "/ws/session/{session_id}".
SocketDecision session_ws(const AppState& state, const std::string& session_id,
                          const RequestView& request);
class SessionAttachment;
boost::asio::awaitable<void> handle_session_socket(std::shared_ptr<WsStream> ws,
                                                   std::shared_ptr<SessionAttachment> attachment,
                                                   std::string session_id, AppState state);
boost::asio::awaitable<void> session_socket_reader(std::shared_ptr<WsStream> ws,
                                                   std::string session_id, Sessions sessions);
boost::asio::awaitable<void> session_socket_writer(std::shared_ptr<WsStream> ws,
                                                   QueueReceiver<WsMessage> rx);

// The server's start time as "opened" reports it: to the second, then 3, 6 or 9 fraction
// digits only when the fraction is not zero, then "+00:00".
std::string format_start_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time);

// The answer to a socket upgrade that the request does not make properly (wrong method,
// missing or wrong upgrade headers); nothing when it is a valid upgrade request.
std::optional<Response> websocket_upgrade_refusal(const RequestView& request);

}  // namespace trovik::server
