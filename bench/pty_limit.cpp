// The machine's limit for terminal streaming: one child in a bare pseudo-terminal of
// 24 rows by 80 columns, read by a plain loop in reads of at most 4096 bytes, no
// network and no queues. The figure every server is held against.
//
// Usage: bench_pty_limit COMMAND   (run by /bin/sh -c)
// Prints "key value" lines: limit_bytes, limit_reads, limit_seconds, limit_exit.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_pty_limit COMMAND\n");
    return 2;
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  const auto started = std::chrono::steady_clock::now();
  int controller = -1;
  const pid_t child = forkpty(&controller, nullptr, nullptr, &size);
  if (child < 0) {
    std::fprintf(stderr, "forkpty: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }

  char buffer[4096];
  unsigned long long bytes = 0;
  unsigned long long reads = 0;
  for (;;) {
    const ssize_t got = read(controller, buffer, sizeof buffer);
    if (got > 0) {
      bytes += static_cast<unsigned long long>(got);
      ++reads;
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    break;  // 0 or EIO: every holder of the terminal side has closed it
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int status = 0;
  waitpid(child, &status, 0);
  close(controller);

  std::printf("limit_bytes %llu\nlimit_reads %llu\nlimit_seconds %.6f\nlimit_exit %d\n", bytes,
              reads, seconds, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}
