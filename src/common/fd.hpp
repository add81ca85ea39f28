#pragma once

// Owned file descriptors and whole writes: the descriptor layer that the server, the
// page commands and the settings file share. Every error is the system's text with
// " (os error N)".

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trovik::posix {

// An owned file descriptor, closed when the owner goes. -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now: 0, or -1 with errno set. A delayed write error may show only here.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying after interruptions; the error text when a write
// fails or writes nothing.
std::optional<std::string> write_all(int fd, std::string_view bytes);

// Reads from `fd` to its end and appends what it read to `out`, retrying after
// interruptions; the error text when a read fails.
std::optional<std::string> read_all(int fd, std::string& out);

// Creates or truncates the file at `path` (new files get `mode` less the umask), writes
// `bytes` and closes it, a close error included; the error text of the failing step.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                      mode_t mode);

}  // namespace trovik::posix
