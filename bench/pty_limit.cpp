// The machine's limit for terminal streaming: one child in a bare pseudo-terminal of
// 24 rows by 80 columns, read by a plain loop in reads of at most 4096 bytes, no
// network and no queues. The figure every server is held against.
//
// Usage: bench_pty_limit COMMAND        (run by /bin/sh -c)
//   Prints "key value" lines: limit_bytes, limit_reads, limit_seconds, limit_exit.
// Usage: bench_pty_limit --keys COUNT
//   Types COUNT single bytes into `cat` on a raw terminal, each after the echo of the
//   one before; prints limit_keys, limit_key_median_us, limit_key_p99_us.
// Usage: bench_pty_limit --pipe COMMAND
//   The producer alone: the same loop over a pipe instead of a terminal; prints
//   producer_bytes, producer_seconds. A stream case means something only while this is
//   well above what the terminal and the servers reach.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The child `/bin/sh -c command` on a fresh terminal; returns its pid, or -1.
pid_t start_child(const char* command, int& controller) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  const pid_t child = forkpty(&controller, nullptr, nullptr, &size);
  if (child < 0) {
    std::fprintf(stderr, "forkpty: %s\n", std::strerror(errno));
    return -1;
  }
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

int producer_alone(const char* command) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
    return 1;
  }
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  char buffer[4096];
  unsigned long long bytes = 0;
  for (;;) {
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got > 0) {
      bytes += static_cast<unsigned long long>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  waitpid(child, nullptr, 0);
  close(pipe_ends[0]);
  std::printf("producer_bytes %llu\nproducer_seconds %.6f\n", bytes, seconds);
  return 0;
}

int keystrokes(unsigned long count) {
  int controller = -1;
  const pid_t child = start_child("stty raw -echo; printf READY; exec cat", controller);
  if (child < 0) {
    return 1;
  }
  char buffer[4096];
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    const ssize_t got = read(controller, buffer, sizeof buffer);
    if (got <= 0) {
      std::fprintf(stderr, "cat did not start\n");
      return 1;
    }
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  std::vector<double> round_trips;
  for (unsigned long i = 0; i < count; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto sent = Clock::now();
    if (write(controller, &key, 1) != 1) {
      std::fprintf(stderr, "write: %s\n", std::strerror(errno));
      return 1;
    }
    for (bool echoed = false; !echoed;) {
      const ssize_t got = read(controller, buffer, sizeof buffer);
      if (got <= 0) {
        std::fprintf(stderr, "cat ended\n");
        return 1;
      }
      echoed = std::string_view(buffer, static_cast<std::size_t>(got)).find(key) !=
               std::string_view::npos;
    }
    round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(controller);
  std::sort(round_trips.begin(), round_trips.end());
  if (round_trips.empty()) {
    round_trips.push_back(0);
  }
  std::printf("limit_keys %lu\nlimit_key_median_us %.1f\nlimit_key_p99_us %.1f\n", count,
              round_trips[round_trips.size() / 2],
              round_trips[std::min(round_trips.size() - 1, round_trips.size() * 99 / 100)]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--keys") {
    return keystrokes(std::strtoul(argv[2], nullptr, 10));
  }
  if (argc == 3 && std::string_view(argv[1]) == "--pipe") {
    return producer_alone(argv[2]);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_pty_limit COMMAND | --keys COUNT | --pipe COMMAND\n");
    return 2;
  }
  const auto started = Clock::now();
  int controller = -1;
  const pid_t child = start_child(argv[1], controller);
  if (child < 0) {
    return 1;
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
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  int status = 0;
  waitpid(child, &status, 0);
  close(controller);

  std::printf("limit_bytes %llu\nlimit_reads %llu\nlimit_seconds %.6f\nlimit_exit %d\n", bytes,
              reads, seconds, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}
