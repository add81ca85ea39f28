/*
 * Sets both flags within the creating system call, so no separate fcntl step follows that a fork
 * could precede.
 */
#include "common/sockets.hpp"

#include <sys/socket.h>

namespace trovik::posix {

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int accept_connection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

}  // namespace trovik::posix
