#pragma once

// Asio's sockets and listeners with close-on-exec descriptors (see common/sockets.hpp):
// opened and accepted here, then owned by Asio as usual. Header-only, for the libraries
// that use Asio.

#include "common/fd.hpp"
#include "common/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>

namespace trovik::posix {

// Opens `socket` (a socket or a listener) for `protocol`; a socket open before is closed
// first.
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  boost::system::error_code ec;
  socket.close(ec);
  Fd fd(open_socket(protocol.family(), protocol.type(), protocol.protocol()));
  if (!fd.valid()) {
    return {errno, boost::system::system_category()};
  }
  socket.assign(protocol, fd.get(), ec);
  if (!ec) {
    fd.release();
  }
  return ec;
}

// Opens `acceptor` (a listener open before is closed first) and makes it listen on
// `endpoint`, reusing the address.
template <class Acceptor, class Endpoint>
boost::system::error_code listen_cloexec(Acceptor& acceptor, const Endpoint& endpoint) {
  auto ec = open_cloexec(acceptor, endpoint.protocol());
  if (!ec) {
    acceptor.set_option(typename Acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

// Waits for the next connection on `listener` (opened by open_cloexec, so non-blocking)
// and gives it to `socket`, which must be closed.
template <class Acceptor, class Socket>
boost::asio::awaitable<boost::system::error_code> accept_cloexec(Acceptor& listener,
                                                                 Socket& socket) {
  for (;;) {
    Fd fd(accept_connection(listener.native_handle()));
    if (fd.valid()) {
      boost::system::error_code ec;
      const auto protocol = listener.local_endpoint(ec).protocol();
      if (!ec) {
        socket.assign(protocol, fd.get(), ec);
      }
      if (!ec) {
        fd.release();
      }
      co_return ec;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
    auto [ec] = co_await listener.async_wait(Acceptor::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      co_return ec;
    }
  }
}

}  // namespace trovik::posix
