#pragma once

// curl's connection sockets, close-on-exec from the start (common/sockets.hpp). Header-only,
// for the libraries that use curl; set on every easy handle that connects anywhere.
//
// curl's own inner descriptors (the socket pair that wakes a transfer, its resolver's)
// stay as curl makes them; no child gets them all the same, since every child the
// program starts has nothing above standard error.

#include "common/sockets.hpp"

#include <curl/curl.h>

namespace trovik::posix {

inline curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = open_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

inline void use_cloexec_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_curl_socket);
}

}  // namespace trovik::posix
