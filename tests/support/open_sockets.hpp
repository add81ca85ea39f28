#pragma once

// The sockets this test process holds on one TCP port, read from /proc/self/fd: to tell
// whether the program's own sockets are close-on-exec, and how many it holds; the count of
// all its open descriptors; and a loopback port that no socket holds.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace trovik::open_sockets {

struct OpenSocket {
  int fd;
  bool listening;
  bool close_on_exec;
};

// Which end of a socket must have the port: a server's own sockets have it as their local
// port, a client's sockets as their peer's.
enum class PortSide { Local, Peer };

inline std::vector<OpenSocket> sockets_on_port(std::uint16_t port, PortSide side) {
  std::vector<OpenSocket> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((side == PortSide::Local ? ::getsockname(fd, raw, &length)
                                 : ::getpeername(fd, raw, &length)) != 0) {
      continue;
    }
    std::uint16_t seen = 0;
    if (address.ss_family == AF_INET) {
      seen = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    } else if (address.ss_family == AF_INET6) {
      seen = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    if (seen != port) {
      continue;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    found.push_back({fd, listening != 0, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  return found;
}

// How many descriptors this process has open.
inline std::size_t open_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A port that was free on loopback a moment ago.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

}  // namespace trovik::open_sockets
