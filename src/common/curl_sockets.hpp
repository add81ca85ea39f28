#pragma once

// What every user of curl in the program shares: its global set-up, made once and kept
// for the process's life (so no transfer on another thread ever sees it torn down), the
// text of a failed transfer, and connection sockets that are close-on-exec from the start
// (common/sockets.hpp), set on every easy handle that connects anywhere. Header-only, for
// the libraries that use curl.
//
// curl's own inner descriptors (the socket pair that wakes a transfer, its resolver's)
// stay as curl makes them; no child gets them all the same, since every child the
// program starts has nothing above standard error.

#include "common/sockets.hpp"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace trovik::posix {

inline void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The text of a failed transfer: curl's own message for it when it wrote one into
// `error_buffer` (its CURLOPT_ERRORBUFFER), else the code's general text.
inline std::string curl_failure_text(CURLcode code, const char* error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer)
                                 : std::string(curl_easy_strerror(code));
}

inline curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = open_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

inline void use_cloexec_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_curl_socket);
}

}  // namespace trovik::posix
