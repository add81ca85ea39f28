// Runs the local command server on its own, the way the desktop program does (one task
// of `start` on a multi-threaded runtime), so the benchmark can measure it without a
// window. The application handle only knows how to end the process.
//
// Usage: BENCH_SECRET=... bench_host PORT [THREADS]
// Also prints "bench-host start_to_accept_us N" on standard error: the time from the
// call of `start` until the listener first accepts a connection.

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/mod.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ExitOnlyApp : public trovik::server::AppHandle {
 public:
  explicit ExitOnlyApp(asio::io_context& io) : io_(io) {}
  void exit(int code) override {
    code_ = code;
    io_.stop();
  }
  int code() const { return code_; }

 private:
  asio::io_context& io_;
  std::atomic<int> code_{0};
};

// Connects to the port until a connection is accepted; the probe's connection is closed
// at once, so the server sees one request-less connection.
void probe_listener(std::uint16_t port, std::chrono::steady_clock::time_point started) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve("localhost", std::to_string(port), ec);
  const auto deadline = started + std::chrono::seconds(30);
  while (!ec && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : endpoints) {
      tcp::socket socket(io);
      boost::system::error_code connect_ec;
      socket.connect(entry.endpoint(), connect_ec);
      if (!connect_ec) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        std::fprintf(stderr, "bench-host start_to_accept_us %lld\n", static_cast<long long>(us));
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::fprintf(stderr, "bench-host: listener never accepted\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* secret = std::getenv("BENCH_SECRET");
  if (argc < 2 || secret == nullptr) {
    std::fprintf(stderr, "usage: BENCH_SECRET=... bench_host PORT [THREADS]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 4;

  asio::io_context io(static_cast<int>(threads));
  auto app = std::make_shared<ExitOnlyApp>(io);
  auto work = asio::make_work_guard(io);
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, trovik::server::start(app, port, secret), [](std::exception_ptr error) {
    if (error) {
      std::fprintf(stderr, "bench-host: the server task ended with an exception\n");
    }
  });
  std::thread probe(probe_listener, port, started);

  std::vector<std::thread> runners;
  for (unsigned i = 1; i < threads; ++i) {
    runners.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& runner : runners) {
    runner.join();
  }
  probe.join();
  return app->code();
}
