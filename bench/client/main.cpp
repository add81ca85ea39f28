// The benchmark client. One case per call; figures go to standard output as
// "key value" lines that bench/run gathers into its table.
//
//   bench_client stream     --port P --file PATH
//   bench_client keys       --port P --count N
//   bench_client concurrent --port P --sessions N --lines N [--server-pid PID]
//   bench_client stall      --port P --file PATH --first N --last N --stall-ms N
//                           [--server-pid PID]
//   bench_client launch     --port P --log FILE -- PROGRAM ARGS...
//   bench_client free-port
//
// The secret comes from the environment variable BENCH_SECRET, never the command line.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"

namespace {

using namespace trovik::bench;

// `values` is keyed by the option name without its leading dashes.
struct Options {
  std::string command;
  std::map<std::string, std::string> values;
  std::vector<std::string> program;  // after "--"
};

// Options come in pairs of name and value: "--port 9000" stores "9000" under "port", and a
// repeated name keeps its last value. Nothing is returned for a missing command, a word without
// leading dashes or a name with no value after it; main then prints the usage.
std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) {
    return std::nullopt;
  }
  Options options{argv[1], {}, {}};
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    // The rest belongs to the program to launch and is kept as it is, so its own options are not
    // read as ours.
    if (word == "--") {
      options.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (!word.starts_with("--") || i + 1 >= argc) {
      return std::nullopt;
    }
    options.values[word.substr(2)] = argv[++i];
  }
  return options;
}

// The fallback stands in only for an option that was not given. A given value goes through
// std::stoull, which throws when the text does not start with a number.
std::uint64_t number(const Options& options, const std::string& name, std::uint64_t fallback) {
  const auto found = options.values.find(name);
  return found == options.values.end() ? fallback : std::stoull(found->second);
}

// Starts a server and waits until its listener accepts a connection: the time from the
// fork to that moment is the server's start time. The server keeps running.
int launch(const Options& options) {
  // 0 stands for "not given", as no server can be reached on port 0.
  const auto port = static_cast<std::uint16_t>(number(options, "port", 0));
  if (options.program.empty() || port == 0 || !options.values.contains("log")) {
    std::fprintf(stderr, "launch needs --port, --log and a program\n");
    return 2;
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Looked up before the clock starts, so name resolution is not part of the start time.
  const auto endpoints = resolver.resolve("localhost", std::to_string(port), ec);
  if (ec) {
    std::fprintf(stderr, "resolve localhost: %s\n", ec.message().c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    const int log = open(options.values.at("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If the log cannot be opened, the server still starts and writes to the output it inherited
    // from this process.
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
      close(log);
    }
    std::vector<char*> argv;
    for (const auto& word : options.program) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    // execvp finds the end of the argument list by this null pointer. The other pointers lead into
    // `options.program`, which stays alive up to the call.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stream buffers copied
    // from the parent, and 127 is the status shells use for a command that was not found.
    _exit(127);
  }
  const auto deadline = started + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // "localhost" may stand for an IPv4 and an IPv6 address and the server may listen on just one,
    // so each round tries them all, with a fresh socket for each attempt.
    for (const auto& entry : endpoints) {
      tcp::socket socket(io);
      socket.connect(entry.endpoint(), ec);
      if (!ec) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        // The caller needs the pid to watch the server and to stop it later, since it outlives
        // this process.
        std::printf("pid %d\nstart_ms %.3f\n", child, ms);
        return 0;
      }
    }
    int status = 0;
    // WNOHANG makes this a mere look: it gives 0 while the server runs and its pid once it has
    // ended, which saves waiting out the full 30 seconds.
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "server ended before it listened (see %s)\n",
                   options.values.at("log").c_str());
      return 1;
    }
    // The pause between rounds is short because it limits how finely the start time can be
    // measured.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::fprintf(stderr, "server did not listen on port %u in 30 s\n", port);
  // A server that never listened is told to stop, as its pid was not printed and the caller could
  // not do it.
  kill(child, SIGTERM);
  return 1;
}

// Binding to port 0 lets the kernel choose an unused port. The acceptor closes on return, which
// gives the port back for a server to use.
int free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  return 0;
}

void print(const StreamFigures& f) {
  std::printf("bytes %llu\nframes %llu\nmax_frame %llu\nseconds_to_end %.6f\n",
              static_cast<unsigned long long>(f.bytes), static_cast<unsigned long long>(f.frames),
              static_cast<unsigned long long>(f.max_frame), f.seconds_to_end);
  std::printf("seconds_to_finish %.6f\n", f.seconds_to_finish);
}

void print(const KeysFigures& f) {
  std::printf("keys %llu\nmedian_us %.1f\np99_us %.1f\n", static_cast<unsigned long long>(f.count),
              f.median_us, f.p99_us);
}

void print(const ConcurrentFigures& f) {
  std::printf("sessions %llu\nbytes %llu\nseconds %.6f\n",
              static_cast<unsigned long long>(f.sessions), static_cast<unsigned long long>(f.bytes),
              f.seconds);
  // Memory and thread lines are left out, not printed as 0, when no sample was taken.
  if (f.peak_rss_kb) {
    std::printf("peak_rss_kb %ld\n", *f.peak_rss_kb);
  }
  if (f.peak_threads) {
    std::printf("peak_threads %ld\n", *f.peak_threads);
  }
  std::printf("faulty %llu\n", static_cast<unsigned long long>(f.faulty));
  if (f.faulty > 0) {
    std::printf("first_fault %s\n", f.first_fault.c_str());
  }
}

void print(const StallFigures& f) {
  std::printf("bytes %llu\ndrain_seconds %.6f\n", static_cast<unsigned long long>(f.bytes),
              f.drain_seconds);
  if (f.rss_before_kb) {
    std::printf("rss_before_kb %ld\n", *f.rss_before_kb);
  }
  if (f.peak_rss_kb) {
    std::printf("peak_rss_kb %ld\n", *f.peak_rss_kb);
  }
  // One stream gives 0 or 1 here, under the same key that the concurrent case uses for its count.
  std::printf("faulty %d\n", f.fault ? 1 : 0);
  if (f.fault) {
    std::printf("fault %s\n", f.fault->c_str());
  }
}

// Without a pid the cases skip all sampling.
std::optional<pid_t> server_pid(const Options& options) {
  if (!options.values.contains("server-pid")) {
    return std::nullopt;
  }
  return static_cast<pid_t>(number(options, "server-pid", 0));
}

// Runs one case to its end on a private io_context and turns the result into output and an exit
// status: 0 for figures, 1 for a failed case, 2 for missing input. `measure` is called only after
// the host was resolved, and the type `Figures` picks the matching print overload.
template <class Figures>
int run_case(const Options& options,
             std::function<asio::awaitable<Result<Figures>>(const Target&)> measure) {
  const char* secret = std::getenv("BENCH_SECRET");
  const auto port = static_cast<std::uint16_t>(number(options, "port", 0));
  if (secret == nullptr || port == 0) {
    std::fprintf(stderr, "needs --port and BENCH_SECRET\n");
    return 2;
  }
  const auto host = options.values.contains("host") ? options.values.at("host") : "localhost";
  asio::io_context io;
  std::optional<Result<Figures>> outcome;
  // The coroutine and its handler use the locals here by reference, which holds because io.run()
  // blocks this function while they run.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto target = co_await resolve_target(host, port, secret);
        if (failed(target)) {
          outcome = std::get<Failure>(target);
          co_return;
        }
        outcome = co_await measure(std::get<Target>(target));
      },
      [&](std::exception_ptr error) {
        if (error) {
          outcome = Failure{"the case ended with an exception"};
        }
      });
  // Returns only when no work is left, and the read loop of the main socket counts as work. That
  // is why the cases close that socket before they return their figures.
  io.run();
  if (!outcome || failed(*outcome)) {
    std::fprintf(stderr, "%s: %s\n", options.command.c_str(),
                 outcome ? failure_text(*outcome).c_str() : "did not finish");
    return 1;
  }
  print(std::get<Figures>(*outcome));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: bench_client stream|keys|concurrent|stall|launch|free-port [--name value]...\n");
    return 2;
  }
  const auto& command = options->command;
  if (command == "launch") {
    return launch(*options);
  }
  if (command == "free-port") {
    return free_port();
  }
  // Checked up front because the branches below read the value with at(), which throws when it is
  // missing.
  if (command == "stream" || command == "stall") {
    if (!options->values.contains("file")) {
      std::fprintf(stderr, "%s needs --file\n", command.c_str());
      return 2;
    }
  }
  if (command == "stream") {
    const auto file = options->values.at("file");
    return run_case<StreamFigures>(
        *options, [file](const Target& target) { return stream_case(target, "cat " + file); });
  }
  if (command == "stall") {
    const auto file = options->values.at("file");
    const auto first = number(*options, "first", 0);
    const auto last = number(*options, "last", 0);
    const std::chrono::milliseconds stall(number(*options, "stall-ms", 1000));
    const auto pid = server_pid(*options);
    // Captured by value, so that the case does not depend on the locals of this branch. `first`
    // and `last` must match the numbers in the file, or the check reports a fault.
    return run_case<StallFigures>(*options, [=](const Target& target) {
      return stall_case(target, file, first, last, stall, pid);
    });
  }
  if (command == "keys") {
    const auto count = number(*options, "count", 2000);
    return run_case<KeysFigures>(
        *options, [count](const Target& target) { return keys_case(target, count); });
  }
  if (command == "concurrent") {
    const auto sessions = number(*options, "sessions", 200);
    const auto lines = number(*options, "lines", 10000);
    const auto pid = server_pid(*options);
    return run_case<ConcurrentFigures>(*options, [=](const Target& target) {
      return concurrent_case(target, sessions, lines, pid);
    });
  }
  std::fprintf(stderr, "unknown case %s\n", command.c_str());
  return 2;
}
