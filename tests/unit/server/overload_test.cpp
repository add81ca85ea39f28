// The server under load that a page would never make: hundreds of clients that send
// their request a byte at a time, and two thousand connections at once. A normal client
// is answered all the while, and what those connections held is freed once they go.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace trovik::server {
namespace {

using namespace test_support;
using open_sockets::open_fd_count;

// A request that any healthy server answers at once: the preflight.
bool answers_a_normal_client(std::uint16_t port) {
  return http_request(port, "OPTIONS", "/session", {}).result_int() == 200;
}

class OverloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each of the server's event loops opens its descriptors with the first connection
    // it is given, and connections are given to them in turn: a few requests reach them all.
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(answers_a_normal_client(server_.port()));
    }
    // The test's own reactor opens its descriptors with its first socket.
    tcp::socket(io_).open(tcp::v4());
    baseline_ = open_fd_count();
  }

  // `count` plain connections to the server, made from the test thread.
  std::vector<tcp::socket> connect_many(std::size_t count) {
    std::vector<tcp::socket> sockets;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), server_.port());
    for (std::size_t i = 0; i < count; ++i) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      socket.connect(server, ec);
      EXPECT_FALSE(ec) << "connection " << i << ": " << ec.message();
      if (ec) {
        break;
      }
      sockets.push_back(std::move(socket));
    }
    return sockets;
  }

  // Whether the server is back to the descriptors it held before the test's connections.
  bool freed_what_they_held() {
    return wait_until([&] { return open_fd_count() <= baseline_; }, std::chrono::seconds(20));
  }

  RunningServer server_;
  asio::io_context io_;
  std::size_t baseline_ = 0;
};

TEST_F(OverloadTest, SlowClientsSendingAByteASecondDoNotHoldUpANormalOne) {
  auto slow = connect_many(300);
  const std::string request = "POST /session HTTP/1.1\r\nHost: localhost\r\n";
  for (std::size_t byte = 0; byte < 5; ++byte) {
    for (auto& socket : slow) {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(&request[byte], 1), ec);
    }
    EXPECT_TRUE(answers_a_normal_client(server_.port())) << "after " << byte + 1 << " bytes";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  slow.clear();
  EXPECT_TRUE(answers_a_normal_client(server_.port()));
  EXPECT_TRUE(freed_what_they_held())
      << open_fd_count() << " descriptors, " << baseline_ << " before";
}

TEST_F(OverloadTest, TwoThousandConnectionsAtOnceDoNotHoldUpANormalOne) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 5000 && limit.rlim_max >= 5000) {
    limit.rlim_cur = 5000;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 5000u) << "needs room for 4000 descriptors";
  auto idle = connect_many(1000);
  auto started = connect_many(1000);
  // Half of them begin a request and stop half-way through the head.
  for (auto& socket : started) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(std::string_view("GET /ws HTTP/1.1\r\nHost: loc")), ec);
  }
  EXPECT_TRUE(answers_a_normal_client(server_.port()));
  idle.clear();
  started.clear();
  EXPECT_TRUE(answers_a_normal_client(server_.port()));
  EXPECT_TRUE(freed_what_they_held())
      << open_fd_count() << " descriptors, " << baseline_ << " before";
}

}  // namespace
}  // namespace trovik::server
