// How fast the page's main socket opens while long page commands run. The local server and
// the beta update (update_trovik_beta) share one asynchronous runtime, as in the program:
// the runtime's own worker count (two to four) unless told otherwise. The update runs a
// stand-in tool that only sleeps. Figures go to standard output as "key value" lines, for
// bench/run; nothing is asserted.
//
// Usage: bench_page_commands [--commands N] [--opens N] [--tool-seconds S] [--workers W]
//
// Each figure is the time from the TCP connect to the "opened" message, taken `opens`
// times in a row: first with nothing else running (idle), then while `commands` updates
// wait for their tools.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/install.hpp"
#include "road.hpp"
#include "server/mod.hpp"
#include "shell/runtime.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using trovik::bench::MainSocket;
using trovik::bench::Target;

class ServerApp : public trovik::server::AppHandle {
 public:
  void exit(int) override {}
};

// The page commands' side of the application handle: the runtime, and blocking work on
// threads of its own, as the shell does it. Events are counted, not sent anywhere.
class CommandsApp : public trovik::shell::AppHandle {
 public:
  explicit CommandsApp(trovik::shell::Runtime& runtime) : runtime_(runtime) {}
  void exit(int) override {}
  void emit(const std::string& event, const nlohmann::json&) override {
    if (event == trovik::commands::INSTALL_DONE_EVENT) {
      ++done;
    }
  }
  void eval_in_window(const std::string&, const std::string&) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() const override { return std::nullopt; }
  asio::any_io_executor executor() override { return runtime_.executor(); }
  void spawn_blocking(std::function<void()> work) override {
    trovik::shell::Runtime::spawn_blocking(std::move(work));
  }

  std::atomic<int> done{0};

 private:
  trovik::shell::Runtime& runtime_;
};

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// `count` opens of the main socket in a row, in milliseconds; empty after a failure, which
// is reported unless `quiet`.
std::vector<double> time_opens(asio::io_context& io, const Target& target, int count,
                               bool quiet = false) {
  std::vector<double> times;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      auto main = co_await MainSocket::open(target);
      if (trovik::bench::failed(main)) {
        if (!quiet)
          std::fprintf(stderr, "bench_page_commands: %s\n",
                       trovik::bench::failure_text(main).c_str());
        times.clear();
        co_return;
      }
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::get<0>(main)->close();
    }
  };
  asio::co_spawn(io, task(), asio::detached);
  io.restart();
  io.run();
  return times;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) {
    options[std::string(argv[i]).substr(2)] = argv[i + 1];
  }
  const auto option = [&](const char* name, const char* fallback) {
    const auto found = options.find(name);
    return found == options.end() ? std::string(fallback) : found->second;
  };
  const int commands = std::stoi(option("commands", "8"));
  const int opens = std::stoi(option("opens", "50"));
  const std::string tool_seconds = option("tool-seconds", "10");
  unsigned workers = static_cast<unsigned>(std::stoul(option("workers", "0")));
  if (workers == 0) {
    workers = trovik::shell::Runtime::default_worker_count();
  }

  char dir_template[] = "/tmp/bench-page-commands-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  trovik::commands::InstallConfig config;
  config.bin_path = dir / "trovik";
  std::ofstream(config.bin_path) << "#!/bin/sh\nexec sleep " << tool_seconds << "\n";
  ::chmod(config.bin_path.c_str(), 0755);

  const std::string secret = "BenchSecretBenchSecretBenchSecr1";
  const auto port = free_port();
  trovik::shell::Runtime runtime(workers);
  asio::co_spawn(runtime.executor(),
                 trovik::server::start(std::make_shared<ServerApp>(), port, secret),
                 asio::detached);
  auto app = std::make_shared<CommandsApp>(runtime);

  asio::io_context client;
  std::optional<Target> target;
  for (int attempt = 0; attempt < 500 && !target; ++attempt) {
    auto resolve = [&]() -> asio::awaitable<void> {
      auto found = co_await trovik::bench::resolve_target("localhost", port, secret);
      if (!trovik::bench::failed(found)) {
        target = std::get<0>(std::move(found));
      }
    };
    asio::co_spawn(client, resolve(), asio::detached);
    client.restart();
    client.run();
  }
  // The first open also waits for the listener.
  std::vector<double> warm;
  for (int attempt = 0; attempt < 500 && warm.empty(); ++attempt) {
    warm = target ? time_opens(client, *target, 1, /*quiet=*/true) : std::vector<double>{};
    if (warm.empty()) {
      ::usleep(10000);
    }
  }
  if (warm.empty()) {
    std::fprintf(stderr, "bench_page_commands: the server did not come up\n");
    return 1;
  }

  const auto idle = time_opens(client, *target, opens);
  for (int i = 0; i < commands; ++i) {
    asio::co_spawn(runtime.executor(), trovik::commands::update_trovik_beta(app, config),
                   asio::detached);
  }
  // Let every command reach its wait.
  ::usleep(200000);
  const auto busy = time_opens(client, *target, opens);
  const bool all_waiting = app->done.load() == 0;
  for (int i = 0; i < 100000 && app->done.load() < commands; ++i) {
    ::usleep(1000);
  }
  std::filesystem::remove_all(dir);
  if (idle.empty() || busy.empty() || app->done.load() < commands) {
    std::fprintf(stderr, "bench_page_commands: a case did not finish\n");
    return 1;
  }

  std::printf("workers %u\n", workers);
  std::printf("commands %d\n", commands);
  std::printf("opens %d\n", opens);
  std::printf("tool_seconds %s\n", tool_seconds.c_str());
  std::printf("idle_open_median_ms %.3f\n", median(idle));
  std::printf("idle_open_max_ms %.3f\n", *std::max_element(idle.begin(), idle.end()));
  std::printf("busy_open_median_ms %.3f\n", median(busy));
  std::printf("busy_open_max_ms %.3f\n", *std::max_element(busy.begin(), busy.end()));
  // When a command ended during the busy opens, the tool was too short for the case.
  std::printf("commands_waited_throughout %s\n", all_waiting ? "yes" : "no");
  // The server serves until the process ends, as in the program; no orderly shutdown.
  std::fflush(stdout);
  ::_exit(0);
}
