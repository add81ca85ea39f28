#pragma once

// The sending steps of a terminal run: frames onto the session socket attached at that
// moment, and the finish message onto the run's main connection. Plain functions for any
// thread; a step whose socket or connection is gone drops its message, and none waits
// for the network. The socket handlers and the runner both build on them.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/queue.hpp"
#include "server/state.hpp"

namespace trovik::server {

// One binary frame of terminal output, and one text frame.
void send_session_output(const Sessions& sessions, const std::string& session_id,
                         std::string chunk);
void send_session_text(const Sessions& sessions, const std::string& session_id, std::string text);

// Sleeps 100 ms on the calling thread, without any lock held, then sends the close frame.
void close_session_socket(const Sessions& sessions, const std::string& session_id);

// The text frame that ends a run on the session socket: the sentence in blue, then the
// colour reset, with no line end.
std::string session_end_text(int exit_code);

// Pushes {"data":{"updated":...} or {},"key":"finish:{id}","success":...} onto a main
// connection's queue; a closed queue drops it.
void send_finish(const QueueSender<WsMessage>& main_tx, const std::string& session_id, bool success,
                 std::optional<std::string> updated);

// A control message as the main socket carries it: compact, keys in byte order, control
// characters escaped as \u00xx, everything else as UTF-8 (bad bytes replaced).
std::string control_message_text(const nlohmann::json& message);

// Where one run reports: its session and the main connection that started it. The steps
// are those above, in the order a run takes them.
struct RunReport {
  Sessions sessions;
  std::string session_id;
  QueueSender<WsMessage> main_tx;

  void output(std::string chunk) const {
    send_session_output(sessions, session_id, std::move(chunk));
  }
  // The end text for `exit_code`, then the close frame.
  void end(int exit_code) const {
    send_session_text(sessions, session_id, session_end_text(exit_code));
    close_session_socket(sessions, session_id);
  }
  void finish(bool success, std::optional<std::string> updated) const {
    send_finish(main_tx, session_id, success, std::move(updated));
  }
};

}  // namespace trovik::server
