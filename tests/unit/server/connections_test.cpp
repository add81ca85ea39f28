// The connections the server holds, over real loopback sockets: their descriptors stay
// out of children, a request head has one deadline, and clients that hang on to
// connections cannot crowd out one that sends its request.

#include "server_fixture.hpp"

#include "support/open_sockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace trovik::server {
namespace {

using namespace test_support;
using namespace open_sockets;
namespace fs = std::filesystem;

std::size_t held_connections(std::uint16_t port) {
  std::size_t held = 0;
  for (const auto& socket : sockets_on_port(port, PortSide::Local)) {
    held += socket.listening ? 0 : 1;
  }
  return held;
}

// A plain client socket that writes what it is given and tells whether the server closed.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve("localhost", std::to_string(port)));
  }
  // False once the write fails (the server has closed, and said so).
  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // Whether the server has closed within `wait`; what it sent before its end is skipped.
  bool closed_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
        return false;
      }
      char sink[4096];
      ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, 0);
      if (n <= 0) {
        return true;
      }
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

TEST(Connections, TheServersDescriptorsAreCloseOnExec) {
  RunningServer server;
  WsClient main(server.port(), "/ws", TEST_SECRET);
  ASSERT_TRUE(main.upgraded());
  HttpClient kept(server.port());
  EXPECT_EQ(kept.request("OPTIONS", "/", {}).result_int(), 200);

  auto sockets = sockets_on_port(server.port(), PortSide::Local);
  EXPECT_GE(sockets.size(), 3u);  // the listener and two connections
  for (const auto& socket : sockets) {
    EXPECT_TRUE(socket.close_on_exec) << "descriptor " << socket.fd;
  }
}

TEST(Connections, ATerminalRunsChildHoldsNothingAboveStandardError) {
  // The login shell lists its own descriptors; 3 is the directory that ls reads.
  fs::path dir = fs::temp_directory_path() / ("trovik-fd-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path shell = dir / "shell";
  std::ofstream(shell) << "#!/bin/sh\nexec /bin/ls -1 /proc/self/fd\n";
  fs::permissions(shell, fs::perms::owner_all);
  ::setenv("SHELL", shell.c_str(), 1);

  RunningServer server;
  MainSocket main = open_main(server.port());
  ASSERT_TRUE(main.opened);
  std::string session_id = create_session(server.port(), main.client_id).id;
  auto session = open_session(server.port(), session_id);
  ASSERT_TRUE(session->upgraded());
  auto started = http_request(server.port(), "POST", "/terminal/" + session_id + "/start",
                              {auth(), json_type()}, "{}");
  ASSERT_EQ(started.result_int(), 204);

  std::string output;
  for (auto frame = session->next_frame(); frame && frame->kind == Frame::Kind::Binary;
       frame = session->next_frame()) {
    output += frame->data;
  }
  EXPECT_EQ(output, "0\r\n1\r\n2\r\n3\r\n");
  // The run reports to the main socket until its very end; the server goes only after that.
  auto finish = main.ws->next_frame();
  EXPECT_TRUE(finish && finish->kind == Frame::Kind::Text);
  ::unsetenv("SHELL");
  fs::remove_all(dir);
}

// A client that sends its head a byte at a time, each well within any per-read timer.
TEST(Connections, ARequestHeadHasOneDeadlineForAllOfIt) {
  ServerLimits limits;
  limits.request_head_timeout = std::chrono::seconds(1);
  RunningServer server({.limits = limits});
  RawClient slow(server.port());
  const std::string head = "POST /session HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !slow.send(std::string(1, head[i % head.size()])) ||
             slow.closed_within(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "the server waited 10 s for one head";
  // The server serves on.
  EXPECT_EQ(http_request(server.port(), "OPTIONS", "/", {}).result_int(), 200);
}

TEST(Connections, BeyondTheCapTheLongestWaitingConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 8;
  RunningServer server({.limits = limits});
  // The fixture's probe of the port has gone.
  ASSERT_TRUE(wait_until([&] { return held_connections(server.port()) == 0; }));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->send("POST /sess"));
    // Each is held before the next arrives, so their order is the order they came in.
    ASSERT_TRUE(wait_until(
        [&] { return held_connections(server.port()) >= std::min<std::size_t>(i + 1, 8); }));
  }
  // A client that sends its request is served meanwhile: it takes the fifth's place.
  auto answer = http_request(server.port(), "OPTIONS", "/", {});
  EXPECT_EQ(answer.result_int(), 200);
  for (int i = 0; i < 12; ++i) {
    if (i < 5) {
      EXPECT_TRUE(slow[i]->closed_within(GUARD)) << "client " << i;
    } else {
      EXPECT_FALSE(slow[i]->closed_within(std::chrono::milliseconds(50))) << "client " << i;
    }
  }
  EXPECT_LE(held_connections(server.port()), 8u);
}

TEST(Connections, WhenEveryHeldConnectionServesANewOneIsRefused) {
  ServerLimits limits;
  limits.max_connections = 3;
  RunningServer server({.limits = limits});
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(std::make_unique<WsClient>(server.port(), "/ws", TEST_SECRET));
    ASSERT_TRUE(sockets.back()->upgraded());
    ASSERT_TRUE(sockets.back()->next_frame());  // "opened"
  }
  RawClient refused(server.port());
  refused.send(raw_request("OPTIONS", "/", {}));
  EXPECT_TRUE(refused.closed_within(GUARD));
  // The sockets are never closed to make room.
  for (auto& socket : sockets) {
    socket->ping_roundtrip();
  }
  // Once one has gone, a new connection is held again.
  sockets.front()->close();
  EXPECT_TRUE(wait_until([&] { return held_connections(server.port()) < 3; }));
  EXPECT_EQ(http_request(server.port(), "OPTIONS", "/", {}).result_int(), 200);
}

}  // namespace
}  // namespace trovik::server
