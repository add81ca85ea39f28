#pragma once

// Sockets that are close-on-exec from the moment they exist. Asio and curl open and
// accept theirs without the flag, so a child that another thread starts in between would
// inherit them; the server, the plugins and the HTTP clients open theirs here instead and
// hand the descriptor over (common/asio_sockets.hpp, common/curl_sockets.hpp).

namespace trovik::posix {

// A new socket, close-on-exec and non-blocking; -1 with errno set.
int open_socket(int family, int type, int protocol);

// Takes one connection waiting on a listening socket, close-on-exec and non-blocking;
// -1 with errno set (EAGAIN or EWOULDBLOCK: none is waiting).
int accept_connection(int listener);

}  // namespace trovik::posix
