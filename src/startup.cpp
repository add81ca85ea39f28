/*
 * Draws the server's launch secret and picks its port, both fed by a per-thread buffer of kernel
 * random words. The drawing functions take their word source as a parameter, so a fixed sequence
 * of words gives a fixed result. For the port, the candidates are shuffled and then tried one by
 * one with a real bind and listen on the addresses of "localhost". The trial socket is closed
 * again, so the answer describes the moment of the probe and reserves nothing.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace trovik {
namespace {

// Words drawn from the operating system in blocks, so that a secret costs one system
// call rather than one per character.
class OsWordBuffer {
 public:
  std::uint32_t next() {
    if (position_ == words_.size()) {
      refill();
    }
    return words_[position_++];
  }

 private:
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already filled. position_ goes back to zero only once the whole block
  // is fresh.
  void refill() {
    auto* bytes = reinterpret_cast<unsigned char*>(words_.data());
    std::size_t filled = 0;
    const std::size_t total = words_.size() * sizeof(std::uint32_t);
    while (filled < total) {
      const ssize_t n = ::getrandom(bytes + filled, total - filled, 0);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        // Without the system's random source no secret can be drawn safely.
        std::fprintf(stderr, "unable to read the system's random source: %s\n",
                     std::strerror(errno));
        std::abort();
      }
      filled += static_cast<std::size_t>(n);
    }
    position_ = 0;
  }

  std::array<std::uint32_t, 64> words_{};
  // Starting at the end marks the buffer as used up, so the first next() refills it and the
  // initial zeros are never handed out.
  std::size_t position_ = words_.size();
};

// This is 62 << 26. Words from here up have 62 or 63 in their top six bits, which index no
// character of the 62-character alphabet.
constexpr std::uint32_t SECRET_REJECT_FROM = 0xF8000000u;
constexpr int LISTEN_BACKLOG = 128;

void set_port(ProbeAddress& address, std::uint16_t port) {
  if (address.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = htons(port);
  } else if (address.family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = htons(port);
  }
}

// The address is taken by value, so the port is written into a copy and the caller's list can be
// reused for another port.
bool listen_once(ProbeAddress address, std::uint16_t port) {
  set_port(address, port);
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return false;
  }
  const int one = 1;
  const bool ok =
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0 &&
      ::listen(fd, LISTEN_BACKLOG) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint32_t os_random_word() {
  thread_local OsWordBuffer buffer;
  return buffer.next();
}

std::string draw_secret() {
  return draw_secret(os_random_word);
}

std::string draw_secret(const WordSource& next_word) {
  std::string secret;
  secret.reserve(SECRET_LENGTH);
  while (secret.size() < SECRET_LENGTH) {
    const std::uint32_t word = next_word();
    if (word >= SECRET_REJECT_FROM) {
      continue;
    }
    // The top six bits are the index, 0 to 61 after the check above: 0x04000000 gives 1, which is
    // 'B'.
    secret.push_back(SECRET_ALPHABET[word >> 26]);
  }
  return secret;
}

std::uint32_t uniform_below(std::uint32_t bound, const WordSource& next_word) {
  // The largest multiple of bound that fits in 2^32 words; words at or above it are the
  // remainder that would favour the low values.
  const std::uint64_t limit = (std::uint64_t{1} << 32) / bound * bound;
  // With bound 5 the limit is 4294967295, so only the very last word is redrawn. With a power of
  // two the limit is 2^32 itself, which is why it needs 64 bits.
  for (;;) {
    const std::uint32_t word = next_word();
    if (word < limit) {
      return word % bound;
    }
  }
}

std::array<std::uint16_t, 5> shuffled_candidates(const WordSource& next_word) {
  std::array<std::uint16_t, 5> ports = DESKTOP_PORT_CANDIDATES;
  // The draws are below 5, 4, 3 and 2. Position i itself is among the choices, so a port may stay
  // where it is; leaving it out would make some orders impossible.
  for (std::size_t i = ports.size() - 1; i > 0; --i) {
    const std::size_t j = uniform_below(static_cast<std::uint32_t>(i + 1), next_word);
    std::swap(ports[i], ports[j]);
  }
  return ports;
}

std::vector<ProbeAddress> resolve_stream_addresses(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<ProbeAddress> addresses;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0) {
    return addresses;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    ProbeAddress address;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses;
}

// An empty list gives false, so a failed lookup of the host looks the same as a busy port.
bool can_listen(const std::vector<ProbeAddress>& addresses, std::uint16_t port) {
  for (const ProbeAddress& address : addresses) {
    if (listen_once(address, port)) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint16_t> first_free_port(std::span<const std::uint16_t> candidates) {
  for (const std::uint16_t port : candidates) {
    // Resolved anew for each candidate, as the local server will do when it binds.
    if (can_listen(resolve_stream_addresses("localhost"), port)) {
      return port;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> choose_server_port() {
  const auto order = shuffled_candidates(os_random_word);
  return first_free_port(order);
}

}  // namespace trovik
