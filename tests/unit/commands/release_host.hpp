/*
 * Runs a small blocking HTTP server on its own thread so that download code can be tested against
 * real sockets. The test thread edits a path table while the server thread looks requests up in
 * it, and one mutex guards both that table and the request log. Each connection carries one
 * request and one response. Destruction stops the loop and joins the thread.
 */
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovik::testing {

// A release host on loopback: serves fixed bodies by path, 404 for anything else, one
// connection at a time, and remembers the paths it was asked for.
class ReleaseHost {
 public:
  struct Resource {
    std::string body;
    bool announce_length = true;  // false: chunked transfer, no content length
    std::string redirect_to;      // when set: 302 to this path instead of the body
  };

  // Port 0 lets the system choose a free port. The acceptor is already listening here, so clients
  // may connect before the thread reaches its first accept.
  ReleaseHost() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseHost() {
    // Must be set before the wake-up connection, or the loop could take that connection for a
    // request and then block in accept again.
    stopping_ = true;
    // Wake the blocking accept with one last connection.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void put(const std::string& path, std::string body, bool announce_length = true) {
    std::lock_guard lock(mutex_);
    // Replaces whatever the path had before, including a redirect.
    resources_[path] = Resource{std::move(body), announce_length, {}};
  }
  void redirect(const std::string& path, std::string to) {
    std::lock_guard lock(mutex_);
    resources_[path] = Resource{{}, true, std::move(to)};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    resources_.erase(path);
  }
  // Returns a copy in order of arrival, with repeats and paths that got a 404 included.
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error || stopping_)
        continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      if (error)
        continue;
      // Copied out under the lock, so a slow client does not block put or remove while the
      // response is written.
      std::optional<Resource> resource;
      {
        std::lock_guard lock(mutex_);
        requested_.emplace_back(request.target());
        // The target is matched whole, query included: "/a?x=1" does not find "/a".
        if (auto found = resources_.find(std::string(request.target()));
            found != resources_.end()) {
          resource = found->second;
        }
      }
      http::response<http::string_body> response(
          resource ? http::status::ok : http::status::not_found, request.version());
      response.keep_alive(false);
      if (resource && !resource->redirect_to.empty()) {
        response.result(http::status::found);
        response.set(http::field::location, resource->redirect_to);
        resource->body.clear();
      }
      response.body() = resource ? resource->body : "not here";
      if (resource && !resource->announce_length) {
        response.chunked(true);
      } else {
        // Derives the length from the body, so it must come after the body is set; "not here"
        // gives a content length of 8.
        response.prepare_payload();
      }
      http::write(socket, response, error);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace trovik::testing
