// The way into a run's terminal: input and sizes before the terminal is there, input the
// terminal cannot take at once, and what a closed one refuses. The far side of a real
// terminal is read raw, so the bytes that arrive are exactly the bytes written.

#include "server/terminal_control.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <variant>

#include "pty_result.hpp"

namespace trovik::server {
namespace {

namespace asio = boost::asio;

using test_support::take;

class TerminalControlTest : public ::testing::Test {
 protected:
  TerminalControlTest() : pair_(take(pty::open_pair({}))) {
    termios raw{};
    tcgetattr(pair_.terminal.fd(), &raw);
    cfmakeraw(&raw);
    tcsetattr(pair_.terminal.fd(), TCSANOW, &raw);
    runtime_ = std::thread([this] { io_.run(); });
  }
  ~TerminalControlTest() override {
    work_.reset();
    runtime_.join();
  }

  pty::AsyncWriter writer() {
    return pty::AsyncWriter(io_.get_executor(), take(pair_.controller.take_writer()));
  }

  // Reads the terminal side until `count` bytes have arrived or nothing more comes for
  // `quiet` milliseconds.
  std::string read_terminal(std::size_t count, int quiet = 5000) {
    std::string bytes;
    char buffer[4096];
    pollfd ready{pair_.terminal.fd(), POLLIN, 0};
    while (bytes.size() < count && poll(&ready, 1, quiet) == 1) {
      ssize_t n = read(pair_.terminal.fd(), buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runtime_;
  pty::Pair pair_;
};

TEST_F(TerminalControlTest, InputKeepsItsOrderBeforeTheTerminalAndWhileItIsFull) {
  auto input = std::make_shared<TerminalInput>();
  ASSERT_TRUE(input->push("before "));
  ASSERT_TRUE(input->push(""));
  input->attach(writer());
  // Far more than a terminal takes at once: the rest waits, and what follows waits behind
  // it, while the far side reads.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  ASSERT_TRUE(input->push(big));
  ASSERT_TRUE(input->push(" after"));
  const std::string expected = "before " + big + " after";
  std::string arrived = read_terminal(expected.size());
  EXPECT_EQ(arrived.size(), expected.size());
  EXPECT_TRUE(arrived == expected);

  input->close();
  EXPECT_FALSE(input->push("late"));
  EXPECT_EQ(read_terminal(1, 100), "");
}

TEST_F(TerminalControlTest, SizesWaitForTheTerminalAndAreAppliedInOrder) {
  auto size = [&] {
    winsize now{};
    ioctl(pair_.terminal.fd(), TIOCGWINSZ, &now);
    return TerminalSize{now.ws_col, now.ws_row};
  };
  TerminalResizer resizer;
  ASSERT_TRUE(resizer.push({100, 30}));
  ASSERT_TRUE(resizer.push({132, 50}));
  EXPECT_EQ(size(), TerminalSize(80, 24));  // nothing before the terminal is there
  resizer.attach(std::move(pair_.controller));
  EXPECT_EQ(size(), TerminalSize(132, 50));
  ASSERT_TRUE(resizer.push({90, 20}));
  EXPECT_EQ(size(), TerminalSize(90, 20));

  resizer.close();
  EXPECT_FALSE(resizer.push({10, 10}));
}

}  // namespace
}  // namespace trovik::server
