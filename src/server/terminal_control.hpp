#pragma once

// What a session holds of its latest run's terminal: the way in for the page's input and
// for new sizes. Both take their items from any thread and never wait: from the moment
// the run has its terminal they go straight to it (a keystroke costs one write on the
// thread that received it, no hand-over to another thread); before that, they wait here
// and are applied in order once it is there. A run that has ended closes both, and from
// then on every push is refused and dropped, as a push into a closed queue is.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "server/pty.hpp"

namespace trovik::server {

using TerminalSize = std::pair<std::uint16_t, std::uint16_t>;  // (cols, rows)

// Input bytes for the terminal, kept in order. What the terminal cannot take at once
// (the child is not reading) waits here and is written as the terminal takes it; the
// first failed write drops that chunk and everything after it.
class TerminalInput : public std::enable_shared_from_this<TerminalInput> {
 public:
  // False, with the bytes dropped, once the input is closed or a write has failed.
  bool push(std::string bytes);
  // The run's terminal is there: what waited is written, and so is what comes later.
  void attach(pty::AsyncWriter writer);
  // Drops what waits and lets go of the terminal.
  void close();

 private:
  // Writes from the front of `pending_` for as long as the terminal takes it; with the
  // lock held.
  void write_pending();
  void written_later(pty::Result<std::size_t> written);
  // Closes, with the lock held.
  void stop();

  std::mutex mutex_;
  std::deque<std::string> pending_;
  std::size_t front_written_ = 0;  // of pending_.front(), when a write took only part
  std::optional<pty::AsyncWriter> writer_;
  bool waiting_ = false;  // a write for pending_.front() is in progress on the loop
  bool closed_ = false;
};

// New sizes for the terminal, applied in order; the result of a resize is not looked at.
class TerminalResizer {
 public:
  // False, with the size dropped, once closed.
  bool push(TerminalSize size);
  // The run's terminal is there: the sizes that waited are applied, then each as it comes.
  void attach(pty::Controller controller);
  // Lets go of the terminal.
  void close();

 private:
  std::mutex mutex_;
  std::deque<TerminalSize> pending_;
  std::optional<pty::Controller> controller_;
  bool closed_ = false;
};

}  // namespace trovik::server
