#include "server/session_send.hpp"

#include <chrono>
#include <thread>

namespace trovik::server {
namespace {

constexpr auto CLOSE_DELAY = std::chrono::milliseconds(100);

void push_to_session_socket(const Sessions& sessions, const std::string& session_id,
                            WsMessage message) {
  std::lock_guard lock(sessions->mutex);
  auto it = sessions->map.find(session_id);
  if (it != sessions->map.end() && it->second.ws_tx) {
    it->second.ws_tx->push(std::move(message));
  }
}

}  // namespace

void send_session_output(const Sessions& sessions, const std::string& session_id,
                         std::string chunk) {
  push_to_session_socket(sessions, session_id,
                         WsMessage{WsMessage::Kind::Binary, std::move(chunk)});
}

void send_session_text(const Sessions& sessions, const std::string& session_id, std::string text) {
  push_to_session_socket(sessions, session_id, WsMessage{WsMessage::Kind::Text, std::move(text)});
}

void close_session_socket(const Sessions& sessions, const std::string& session_id) {
  std::this_thread::sleep_for(CLOSE_DELAY);
  push_to_session_socket(sessions, session_id, WsMessage{WsMessage::Kind::Close, {}});
}

std::string session_end_text(int exit_code) {
  return "\x1b[34mSession ended exit code " + std::to_string(exit_code) + "\x1b[0m";
}

void send_finish(const QueueSender<WsMessage>& main_tx, const std::string& session_id, bool success,
                 std::optional<std::string> updated) {
  nlohmann::json data = nlohmann::json::object();
  if (updated) {
    data["updated"] = std::move(*updated);
  }
  nlohmann::json message = {
      {"data", std::move(data)}, {"key", "finish:" + session_id}, {"success", success}};
  main_tx.push(WsMessage{WsMessage::Kind::Text, control_message_text(message)});
}

std::string control_message_text(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace trovik::server
