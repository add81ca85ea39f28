#pragma once

// The one place that touches pseudo-terminal file descriptors and starts the children
// that run on a terminal; children with captured output (the login-shell query, the
// tool's own queries) are common/child_process's. Every descriptor made here is
// close-on-exec, so a child started for one session never inherits the terminals of
// another.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/fd.hpp"

namespace trovik::server::pty {

// An error as the log shows it (the system's text with " (os error N)").
struct Error {
  std::string text;
};

template <class T>
using Result = std::variant<T, Error>;

struct WindowSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// Reads the terminal's output from the controller side.
class Reader {
 public:
  explicit Reader(posix::Fd fd) : fd_(std::move(fd)) {}
  // Bytes read into `buffer`; 0 once every holder of the terminal side has closed it.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  posix::Fd fd_;
};

// Writes input to the terminal through the controller side.
class Writer {
 public:
  explicit Writer(posix::Fd fd) : fd_(std::move(fd)) {}
  std::optional<Error> write_all(std::string_view bytes);

 private:
  posix::Fd fd_;
};

// The controller side of a pair. Reader and writer are handles of their own on it, so
// reading, writing and resizing can go on side by side on different threads.
class Controller {
 public:
  explicit Controller(posix::Fd fd) : fd_(std::move(fd)) {}
  Result<Writer> take_writer() const;
  Result<Reader> clone_reader() const;
  std::optional<Error> resize(WindowSize size) const;

 private:
  posix::Fd fd_;
};

// The terminal side, given to the child as its controlling terminal. The child opens it
// by its name (a new session's first terminal opened becomes its controlling one); the
// handle here keeps the pair alive until the child holds it.
class Terminal {
 public:
  Terminal(posix::Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  posix::Fd fd_;
  std::string name_;
};

struct Pair {
  Controller controller;
  Terminal terminal;
};

Result<Pair> open_pair(WindowSize size);

// What to start: the program (a name without a slash is looked up in the PATH that the
// child will get), its arguments after the program, environment entries that replace or
// extend the inherited environment, and an optional working directory.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit status, or the signal number when `signaled`

  bool success() const { return !signaled && code == 0; }
};

// A started child; it must be waited for, or it stays a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  Result<ExitStatus> wait();
  // Ends the child at once and reaps it.
  void kill_and_reap();

 private:
  pid_t pid_;
};

// Starts the command in a new session with `terminal` as its controlling terminal and as
// its standard input, output and error. Fails when the program cannot be executed.
Result<Child> spawn(const Command& command, const Terminal& terminal);

}  // namespace trovik::server::pty
