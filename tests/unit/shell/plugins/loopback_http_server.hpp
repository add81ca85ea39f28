/*
 * Runs a blocking accept loop on its own thread, so a test can call client code against a real
 * socket and then ask what arrived. The constructor binds a port chosen by the system and starts
 * the thread; each request read is stored, passed to the handler and answered on the same
 * connection until one side ends it. Counters are atomic and the request list is behind a mutex,
 * since the test reads them from another thread.
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace trovik::testing {

namespace http = boost::beast::http;

// A small HTTP/1.1 server on 127.0.0.1 that answers each request with `handler`,
// one connection at a time, and remembers every connection and request it saw.
class LoopbackHttpServer {
 public:
  using Handler =
      std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

  explicit LoopbackHttpServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()),
        thread_([this] { serve(); }) {}

  // The flag has to be set before the connect: the connection exists just to release the blocked
  // accept, and the loop tests the flag as soon as accept returns.
  ~LoopbackHttpServer() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  unsigned short port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, so the caller can walk it while the server thread goes on
  // appending.
  std::vector<http::request<http::string_body>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Tested before counting, so the destructor's wake-up connection never shows in
      // `connections_`.
      if (stopping_) {
        return;
      }
      if (ec) {
        continue;
      }
      ++connections_;
      // Lives as long as the connection, because a read may already pull in bytes of the following
      // request.
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) {
          break;
        }
        {
          std::lock_guard lock(mutex_);
          // Stored before the handler runs, so a client that has its response can rely on finding
          // the request in the list.
          requests_.push_back(request);
        }
        auto response = handler_(request);
        response.version(11);
        // Set after the version, which decides how keep-alive is expressed in the Connection
        // header.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !response.keep_alive()) {
          break;
        }
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<http::request<http::string_body>> requests_;
  // Declared last because its constructor starts serve(), which uses the members above.
  std::thread thread_;
};

}  // namespace trovik::testing
