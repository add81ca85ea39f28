#pragma once

// One started command of a terminal session, from the child's start to the finish message.
// A run reads its input and resizes from its own channels and reports only through its
// RunReport; it knows nothing of the routes or sockets behind them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/pty.hpp"
#include "server/queue.hpp"
#include "server/session_send.hpp"
#include "server/state.hpp"

namespace trovik::server {

using TerminalSize = std::pair<std::uint16_t, std::uint16_t>;  // (cols, rows)

// The controller side of a run's terminal, shared by the runner and its resize thread.
struct SharedController {
  explicit SharedController(pty::Controller c) : controller(std::move(c)) {}
  std::mutex mutex;
  pty::Controller controller;
};

// Everything `run_pty_session` needs, taken over by its thread.
struct PtyRun {
  std::string program;
  std::vector<std::string> args;
  bool login_shell = false;
  bool read_back = false;
  std::optional<std::filesystem::path> temp_dir;
  RunReport report;
  QueueReceiver<std::string> input_channel;
  QueueReceiver<TerminalSize> resize_channel;
};

// Wires the session to a new run and starts the run's thread; never waits for the child.
// The session's input, resize and configuration path are replaced, so an earlier run of
// the session gets no more input or resizes.
boost::asio::awaitable<void> spawn_pty_command(
    AppState state, std::string program, std::vector<std::string> args, std::string session_id,
    std::optional<std::filesystem::path> temp_dir, std::optional<std::filesystem::path> config_path,
    QueueSender<WsMessage> main_tx, bool read_back, bool login_shell);

// Blocking: starts the child, streams its output to the session socket, then sends the
// end text, the close frame and the finish message and removes the temporary directory.
void run_pty_session(PtyRun run);

// Pass the session's queues on to the blocking channels of the run's two threads.
boost::asio::awaitable<void> forward_input(QueueReceiver<std::string> queue,
                                           QueueSender<std::string> channel);
boost::asio::awaitable<void> forward_resize(QueueReceiver<TerminalSize> queue,
                                            QueueSender<TerminalSize> channel);

// Plain threads of a run: input to the terminal, and resizes of it.
void pty_input_writer(pty::Writer writer, QueueReceiver<std::string> channel);
void pty_resizer(std::shared_ptr<SharedController> controller, QueueReceiver<TerminalSize> channel);

}  // namespace trovik::server
