/*
 * Holds descriptors under one owner and completes reads and writes that the system cuts short.
 * write_file joins the two: an Fd owns the open file while write_all fills it. Failures come back
 * as text, success as nullopt.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace trovik::posix {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

int Fd::close() {
  // Releasing first leaves -1 here, so the destructor cannot close the same number again, even
  // after an error.
  return ::close(release());
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return text::os_error_text(errno);
    }
    if (written == 0) {
      return std::string("failed to write whole buffer");
    }
    // A short write, say 4 of 10 bytes, leaves the last 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

std::optional<std::string> read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::nullopt;
    } else if (errno != EINTR) {
      // Bytes read before the failure stay in `out`.
      return text::os_error_text(errno);
    }
  }
}

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                      mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return text::os_error_text(errno);
  }
  // On an error here the destructor closes the file, which keeps what was written.
  if (auto error = write_all(fd.get(), bytes)) {
    return error;
  }
  if (fd.close() != 0) {
    return text::os_error_text(errno);
  }
  return std::nullopt;
}

}  // namespace trovik::posix
