// Server start-up: the listener on "localhost".

#include "server_fixture.hpp"

#include "server/mod.hpp"

#include <gtest/gtest.h>

namespace trovik::server {
namespace {

using namespace test_support;

TEST(Start, ListensOnLocalhostAndReportsIt) {
  auto app = std::make_shared<FakeAppHandle>();
  std::uint16_t port = free_port();
  std::optional<WsClient> open_socket;  // outlives the server's loop
  Loop loop(2);
  ::testing::internal::CaptureStdout();
  asio::co_spawn(loop.io(), start(app, port, TEST_SECRET), asio::detached);
  bool up = wait_until([&] {
    try {
      return http_request(port, "OPTIONS", "/", {}).result_int() == 200;
    } catch (...) {
      // Until the server listens, connecting throws; that only means "not yet", so the polling
      // goes on.
      return false;
    }
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(up);
  EXPECT_NE(out.find("Trovik server listening on localhost:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  // The runtime may end while a socket is still open and its tasks wait on their queue.
  open_socket.emplace(port, "/ws", TEST_SECRET);
  ASSERT_TRUE(open_socket->upgraded());
  ASSERT_TRUE(open_socket->next_frame());
  // The client runs on its own loop, so its socket is still open while the server's threads are
  // joined here and its pending tasks are destroyed with the loop.
  loop.stop();
}

TEST(Start, TakenPortIsReportedAndTheTaskEnds) {
  // Hold the port on every address "localhost" names, as another program would.
  asio::io_context io;
  std::uint16_t port = free_port();
  std::vector<tcp::acceptor> holders;
  tcp::resolver resolver(io);
  // "localhost" may name both an IPv4 and an IPv6 address, and holding just one could leave the
  // other for the server to bind. An address that cannot be held is skipped.
  for (const auto& entry : resolver.resolve("localhost", std::to_string(port))) {
    tcp::acceptor holder(io);
    boost::system::error_code ec;
    holder.open(entry.endpoint().protocol(), ec);
    holder.bind(entry.endpoint(), ec);
    holder.listen(5, ec);
    if (!ec) {
      holders.push_back(std::move(holder));
    }
  }
  ASSERT_FALSE(holders.empty());

  Loop loop(1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The future becomes ready only when start() returns, so a server that kept running would show
  // up as a timeout.
  auto ended = asio::co_spawn(loop.io(), start(std::make_shared<FakeAppHandle>(), port, "s"),
                              asio::use_future);
  bool finished = ended.wait_for(GUARD) == std::future_status::ready;
  // Both captures end before the assertion below, which may leave the test early and would
  // otherwise leave the streams redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  EXPECT_NE(err.find("Failed to bind to port " + std::to_string(port) +
                     ": Address already in use (os error 98)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
}

}  // namespace
}  // namespace trovik::server
