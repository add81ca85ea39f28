#pragma once

// One started command of a terminal session, from the child's start to the finish message.
// A run reports only through its RunReport; it knows nothing of the routes or sockets
// behind it.
//
// How a run is laid out: a short-lived thread of its own opens the terminal and starts
// the child (starting a program, and the first look at the login shell's PATH, can
// wait); from then on the run lives on an event loop (event_loops.hpp), that of its
// session's socket when one is attached, and holds no thread. Its output is read there as the
// terminal has some, and each read goes on to the session socket in the same step; input and sizes
// go straight from the thread that received them to the terminal (terminal_control.hpp). A page
// that falls behind makes the run stop reading until it has caught up, so that the child waits on
// its terminal instead of its output piling up in memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/config_dir.hpp"
#include "server/pty.hpp"
#include "server/session_send.hpp"
#include "server/state.hpp"
#include "server/terminal_control.hpp"

namespace trovik::server {

// A run stops reading its terminal while its session socket has more than this many bytes
// of frames still to send, and reads again once that has come down to the second figure.
inline constexpr std::size_t OUTPUT_BACKLOG_LIMIT = 4 << 20;
inline constexpr std::size_t OUTPUT_BACKLOG_RESUME = 2 << 20;

// Everything a run needs, from its start to its finish message.
struct PtyRun {
  std::string program;
  std::vector<std::string> args;
  bool login_shell = false;
  bool read_back = false;
  std::shared_ptr<const ConfigDir> temp_dir;
  RunReport report;
  // What the session holds of this run (until a later start replaces it).
  std::shared_ptr<TerminalInput> input;
  std::shared_ptr<TerminalResizer> resizer;
  boost::asio::any_io_executor executor;  // the event loop it lives on
};

// Wires the session to a new run and starts it; never waits for the child. The session's
// input, resize and configuration file (the one in `temp_dir`, none without it) are
// replaced, so an earlier run of the session gets no more input or resizes.
boost::asio::awaitable<void> spawn_pty_command(AppState state, std::string program,
                                               std::vector<std::string> args,
                                               std::string session_id,
                                               std::shared_ptr<const ConfigDir> temp_dir,
                                               QueueSender<WsMessage> main_tx, bool read_back,
                                               bool login_shell);

// The child of a run as it was started, with the terminal's three handles.
struct StartedChild {
  pty::Child child;
  pty::Controller controller;
  pty::Reader reader;
  pty::Writer writer;
};

// Blocking, on the run's own thread: opens the terminal and starts the child, then hands
// the run to its loop (`run_pty_session`). A start that fails is reported on standard
// error and ends the run as a failure.
void start_pty_session(PtyRun run);

// On the run's loop: streams the child's output to the session socket until every holder of
// the terminal has closed it, then sends the end text, the close frame and the finish
// message and removes the temporary directory. Once the run has ended it holds nothing:
// its terminal and directory are let go, and input or sizes sent for it are dropped.
boost::asio::awaitable<void> run_pty_session(PtyRun run, StartedChild started);

}  // namespace trovik::server
