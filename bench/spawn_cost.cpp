// What starting a child costs a busy multi-threaded process: THREADS worker threads each
// rewrite a 256 KiB buffer of their own (one byte per page) in a loop, while the main
// thread starts 200 children of /bin/true one after another, by fork + exec or by
// posix_spawn. After a fork every written page is copy-on-write again, so the workers'
// next writes fault and flush the TLBs of every CPU running one of them.
//
// Usage: bench_spawn_cost fork|spawn THREADS
// Not part of bench/run; bench/README.md quotes it.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "fork" && std::string_view(argv[1]) != "spawn")) {
    std::fprintf(stderr, "usage: bench_spawn_cost fork|spawn THREADS\n");
    return 2;
  }
  const bool use_spawn = std::string_view(argv[1]) == "spawn";
  const int threads = std::atoi(argv[2]);
  std::atomic<bool> stop{false};
  std::atomic<long> passes{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      std::vector<char> buffer(256 * 1024);
      while (!stop) {
        for (std::size_t at = 0; at < buffer.size(); at += 4096) {
          ++buffer[at];
        }
        ++passes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  char program[] = "/bin/true";
  char* child_argv[] = {program, nullptr};
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < 200; ++k) {
    pid_t pid = -1;
    if (use_spawn) {
      if (posix_spawn(&pid, program, nullptr, nullptr, child_argv, environ) != 0) {
        pid = -1;
      }
    } else {
      pid = fork();
      if (pid == 0) {
        execv(program, child_argv);
        _exit(127);
      }
    }
    if (pid > 0) {
      waitpid(pid, nullptr, 0);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long done = passes;
  stop = true;
  for (auto& worker : workers) {
    worker.join();
  }
  std::printf("%s, %d threads: 200 children in %.3f s; worker passes per second %.0f\n", argv[1],
              threads, seconds, done / seconds);
  return 0;
}
