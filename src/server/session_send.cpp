/*
 * Delivers frames to whichever socket a session has at the moment of sending, and finish messages
 * straight to a main connection's queue. Session frames share one path: the sender is copied out
 * of the session map under its lock, then pushed to after the lock is released. Byte counts come
 * back from the queue, so a producer can see how far the page lags.
 */
#include "server/session_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace trovik::server {
namespace {

constexpr auto CLOSE_DELAY = std::chrono::milliseconds(100);

// Returns a copy, so the sender stays usable after the lock is gone, even if the session's entry
// changes meanwhile. An unknown session and one without a socket both give nullopt.
std::optional<QueueSender<WsMessage>> attached_socket(const Sessions& sessions,
                                                      const std::string& session_id) {
  std::lock_guard lock(sessions->mutex);
  auto it = sessions->map.find(session_id);
  if (it == sessions->map.end()) {
    return std::nullopt;
  }
  return it->second.ws_tx;
}

// The socket's backlog after the push; 0 when no socket took it.
std::size_t push_to_session_socket(const Sessions& sessions, const std::string& session_id,
                                   WsMessage message) {
  std::optional<QueueSender<WsMessage>> socket = attached_socket(sessions, session_id);
  if (!socket) {
    return 0;
  }
  // A push that yields no weight counts as 0, the same answer as for a missing socket.
  return socket->push_weighed(std::move(message)).value_or(0);
}

}  // namespace

std::size_t send_session_output(const Sessions& sessions, const std::string& session_id,
                                std::string chunk) {
  return push_to_session_socket(sessions, session_id,
                                WsMessage{WsMessage::Kind::Binary, std::move(chunk)});
}

std::size_t session_output_backlog(const Sessions& sessions, const std::string& session_id) {
  std::optional<QueueSender<WsMessage>> socket = attached_socket(sessions, session_id);
  return socket ? socket->queued_weight() : 0;
}

void send_session_text(const Sessions& sessions, const std::string& session_id, std::string text) {
  push_to_session_socket(sessions, session_id, WsMessage{WsMessage::Kind::Text, std::move(text)});
}

// The parameters are taken by value because the coroutine suspends, and references to a caller's
// objects could dangle by the time it resumes.
boost::asio::awaitable<void> close_session_socket(Sessions sessions, std::string session_id) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, CLOSE_DELAY);
  // With as_tuple a cancelled wait is returned as a value instead of thrown, so the close frame is
  // still pushed. The socket is looked up only after the pause.
  co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  push_to_session_socket(sessions, session_id, WsMessage{WsMessage::Kind::Close, {}});
}

std::string session_end_text(int exit_code) {
  return "\x1b[34mSession ended exit code " + std::to_string(exit_code) + "\x1b[0m";
}

void send_finish(const QueueSender<WsMessage>& main_tx, const std::string& session_id, bool success,
                 std::optional<std::string> updated) {
  // Starts as an object so that a run without an update sends "data":{}; a default-constructed
  // value would be sent as null.
  nlohmann::json data = nlohmann::json::object();
  if (updated) {
    data["updated"] = std::move(*updated);
  }
  nlohmann::json message = {
      {"data", std::move(data)}, {"key", "finish:" + session_id}, {"success", success}};
  main_tx.push(WsMessage{WsMessage::Kind::Text, control_message_text(message)});
}

std::string control_message_text(const nlohmann::json& message) {
  // The replace handler matters: the default one throws on invalid UTF-8, which would lose the
  // whole message.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace trovik::server
