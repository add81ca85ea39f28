#include "startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace trovik {
namespace {

// Words from a list, in order; the test fails if more are taken.
WordSource words(std::vector<std::uint32_t> list, std::size_t* taken = nullptr) {
  auto state =
      std::make_shared<std::pair<std::vector<std::uint32_t>, std::size_t>>(std::move(list), 0);
  return [state, taken]() -> std::uint32_t {
    auto& [list, next] = *state;
    if (taken != nullptr) {
      *taken = next + 1;
    }
    if (next >= list.size()) {
      ADD_FAILURE() << "more words taken than given";
      return 0;
    }
    return list[next++];
  };
}

TEST(DrawSecret, MapsTheTopSixBitsAndDiscardsWordsFromF8000000) {
  struct Case {
    std::uint32_t word;
    char expected;  // 0: discarded
  };
  const Case cases[] = {
      {0x00000000, 'A'}, {0x03FFFFFF, 'A'}, {0x04000000, 'B'}, {25u << 26, 'Z'},
      {26u << 26, 'a'},  {51u << 26, 'z'},  {52u << 26, '0'},  {0xF7FFFFFF, '9'},
      {0xF8000000, 0},   {0xFBFFFFFF, 0},   {0xFC000000, 0},   {0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    // The word under test first, then words for 'B' to fill the rest.
    std::vector<std::uint32_t> list{c.word};
    list.resize(SECRET_LENGTH + 1, 0x04000000);
    std::size_t taken = 0;
    const std::string secret = draw_secret(words(list, &taken));
    ASSERT_EQ(secret.size(), SECRET_LENGTH);
    if (c.expected != 0) {
      EXPECT_EQ(secret.front(), c.expected) << std::hex << c.word;
      EXPECT_EQ(taken, SECRET_LENGTH) << std::hex << c.word;
    } else {
      EXPECT_EQ(secret, std::string(SECRET_LENGTH, 'B')) << std::hex << c.word;
      EXPECT_EQ(taken, SECRET_LENGTH + 1) << std::hex << c.word;
    }
  }
}

TEST(DrawSecret, SystemDrawsUseTheWholeAlphabetAndOnlyIt) {
  std::map<char, int> counts;
  std::set<std::string> seen;
  constexpr int draws = 2000;
  for (int i = 0; i < draws; ++i) {
    const std::string secret = draw_secret();
    ASSERT_EQ(secret.size(), SECRET_LENGTH);
    for (const char c : secret) {
      ASSERT_NE(SECRET_ALPHABET.find(c), std::string_view::npos) << secret;
      ++counts[c];
    }
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(draws)) << "a secret came twice";
  ASSERT_EQ(counts.size(), SECRET_ALPHABET.size());
  // About 1032 each; the bounds lie more than ten standard deviations away.
  for (const auto& [c, count] : counts) {
    EXPECT_GT(count, 700) << c;
    EXPECT_LT(count, 1400) << c;
  }
}

TEST(UniformBelow, DiscardsOnlyTheWordsThatWouldFavourLowValues) {
  struct Case {
    std::uint32_t bound;
    std::vector<std::uint32_t> list;
    std::uint32_t expected;
    std::size_t taken;
  };
  const Case cases[] = {
      // 2^32 = 858993459 * 5 + 1: only the last word is a remainder.
      {5, {0xFFFFFFFF, 7}, 2, 2},
      {5, {0xFFFFFFFE}, 0xFFFFFFFE % 5, 1},
      {3, {0xFFFFFFFF, 0xFFFFFFFF, 4}, 1, 3},
      // Powers of two divide 2^32: nothing is discarded.
      {4, {0xFFFFFFFF}, 3, 1},
      {2, {0xFFFFFFFF}, 1, 1},
      {1, {0xFFFFFFFF}, 0, 1},
  };
  for (const auto& c : cases) {
    std::size_t taken = 0;
    EXPECT_EQ(uniform_below(c.bound, words(c.list, &taken)), c.expected) << c.bound;
    EXPECT_EQ(taken, c.taken) << c.bound;
  }
}

TEST(ShuffledCandidates, EveryChoiceOfDrawsGivesADifferentOrder) {
  // Uniform draws j4 in 0..4, j3 in 0..3, j2 in 0..2, j1 in 0..1 make 120 equally likely
  // choices; a uniform shuffle maps them onto the 120 orders one to one.
  std::set<std::array<std::uint16_t, 5>> orders;
  for (std::uint32_t j4 = 0; j4 < 5; ++j4) {
    for (std::uint32_t j3 = 0; j3 < 4; ++j3) {
      for (std::uint32_t j2 = 0; j2 < 3; ++j2) {
        for (std::uint32_t j1 = 0; j1 < 2; ++j1) {
          auto order = shuffled_candidates(words({j4, j3, j2, j1}));
          auto sorted = order;
          std::sort(sorted.begin(), sorted.end());
          ASSERT_EQ(sorted, DESKTOP_PORT_CANDIDATES);
          orders.insert(order);
        }
      }
    }
  }
  EXPECT_EQ(orders.size(), 120u);
  // No draw moves anything: the last entry swaps with itself at every step.
  EXPECT_EQ(shuffled_candidates(words({4, 3, 2, 1})), DESKTOP_PORT_CANDIDATES);
}

TEST(ShuffledCandidates, EachPortComesFirstAboutOneTimeInFive) {
  std::map<std::uint16_t, int> first;
  constexpr int shuffles = 50000;
  for (int i = 0; i < shuffles; ++i) {
    ++first[shuffled_candidates(os_random_word).front()];
  }
  ASSERT_EQ(first.size(), 5u);
  // 10000 each, standard deviation about 90.
  for (const auto& [port, count] : first) {
    EXPECT_GT(count, 9400) << port;
    EXPECT_LT(count, 10600) << port;
  }
}

// A TCP socket on a loopback address, optionally listening.
class Socket {
 public:
  explicit Socket(const char* ip = "127.0.0.1", std::uint16_t port = 0, bool listening = true,
                  bool reuse = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) {
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const sockaddr_in address = make_address(ip, port);
    ok_ = fd_ >= 0 &&
          ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          (!listening || ::listen(fd_, 8) == 0);
  }
  explicit Socket(int fd) : fd_(fd), ok_(fd >= 0) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static sockaddr_in make_address(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

ProbeAddress probe_address(const char* ip) {
  ProbeAddress address;
  const sockaddr_in in = Socket::make_address(ip, 0);
  std::memcpy(&address.address, &in, sizeof in);
  address.length = sizeof in;
  address.family = AF_INET;
  return address;
}

// A port that nothing listens on right now.
std::uint16_t unused_port() {
  Socket socket("127.0.0.1", 0, false);
  return socket.port();
}

TEST(PortProbe, LocalhostResolvesToLoopbackStreamAddresses) {
  const auto addresses = resolve_stream_addresses("localhost");
  ASSERT_FALSE(addresses.empty());
  for (const auto& address : addresses) {
    EXPECT_TRUE(address.family == AF_INET || address.family == AF_INET6);
  }
}

TEST(PortProbe, SkipsHeldCandidatesAndFindsNoneWhenAllAreHeld) {
  std::vector<std::unique_ptr<Socket>> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Socket>());
    ASSERT_TRUE(held.back()->ok());
    ports.push_back(held.back()->port());
  }
  EXPECT_EQ(first_free_port(ports), std::nullopt);

  const std::uint16_t free_port = unused_port();
  ports.insert(ports.begin() + 2, free_port);
  EXPECT_EQ(first_free_port(ports), free_port);

  // The probe let go of the port at once: it can be bound again.
  Socket again("127.0.0.1", free_port);
  EXPECT_TRUE(again.ok());
}

TEST(PortProbe, CandidateIsFreeWhenALaterAddressBinds) {
  Socket held("127.0.0.1");
  ASSERT_TRUE(held.ok());
  Socket other_loopback("127.0.0.2", 0, false);
  if (!other_loopback.ok()) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  other_loopback.close();
  const std::uint16_t port = held.port();
  EXPECT_FALSE(can_listen({probe_address("127.0.0.1")}, port));
  EXPECT_TRUE(can_listen({probe_address("127.0.0.1"), probe_address("127.0.0.2")}, port));
  // No address at all (resolution failed): busy.
  EXPECT_FALSE(can_listen({}, port));
}

TEST(PortProbe, PortLeftInTimeWaitCanBeChosen) {
  std::uint16_t port = 0;
  {
    // Like the local server of an earlier run, the listener allows address reuse.
    Socket listener("127.0.0.1", 0, true, /*reuse=*/true);
    ASSERT_TRUE(listener.ok());
    port = listener.port();
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Socket::make_address("127.0.0.1", port);
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_TRUE(accepted.ok());
    // The side that closes first keeps the port in TIME_WAIT.
    accepted.close();
    char byte;
    [[maybe_unused]] ssize_t ignored = ::read(client.fd(), &byte, 1);
  }
  Socket plain("127.0.0.1", port);
  if (plain.ok()) {
    GTEST_SKIP() << "this system keeps no TIME_WAIT state that blocks a plain bind";
  }
  EXPECT_TRUE(can_listen({probe_address("127.0.0.1")}, port));
}

TEST(PortProbe, ChoosesOneOfTheCandidates) {
  const auto port = choose_server_port();
  // Other programs may hold every candidate; then there is nothing to choose.
  if (port) {
    EXPECT_NE(std::find(DESKTOP_PORT_CANDIDATES.begin(), DESKTOP_PORT_CANDIDATES.end(), *port),
              DESKTOP_PORT_CANDIDATES.end());
  }
}

}  // namespace
}  // namespace trovik
