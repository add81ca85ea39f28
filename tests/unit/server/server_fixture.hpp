#pragma once

// Test helpers for the local server: a running server on a free loopback port, a raw
// HTTP client and a WebSocket client that records every frame it receives. Every client
// operation is bounded by a generous timeout that only guards against hangs.

#include "server/mod.hpp"
#include "server/state.hpp"
#include "support/open_sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trovik::server::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using asio::ip::tcp;

inline constexpr auto GUARD = std::chrono::seconds(10);
inline constexpr const char* TEST_SECRET = "Secr3tSecr3tSecr3tSecr3tSecr3tAB";

// Polls until `done` holds; false after the guard time.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Records exit requests.
class FakeAppHandle : public AppHandle {
 public:
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
  }
  std::vector<int> codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> codes_;
};

using open_sockets::free_port;

// An io_context run by its own threads; coroutines are run to completion from the test
// thread with a guard against hangs.
class Loop {
 public:
  explicit Loop(int threads = 1) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Loop() { stop(); }

  // Ends the threads; what is still pending is destroyed with the loop.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
  }
  asio::io_context& io() { return io_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "client operation timed out";
      io_.stop();
      throw std::runtime_error("client operation timed out");
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// What a test may choose about the running server.
struct ServerOptions {
  ServerLimits limits{};
  std::string trovik_bin = "trovik";
};

// The server on a free port, served from a few threads, with a state the test can reach.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {})
      : loop_(3), app_(std::make_shared<FakeAppHandle>()) {
    state_.secret = TEST_SECRET;
    state_.started_at =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    state_.trovik_bin = options.trovik_bin;
    state_.main_conns = std::make_shared<LockedMap<MainConn>>();
    state_.sessions = std::make_shared<LockedMap<SessionState>>();
    state_.app_handle = app_;
    port_ = free_port();
    asio::co_spawn(loop_.io(), serve(state_, port_, options.limits), asio::detached);
    bool up = wait_until([&] {
      asio::io_context io;
      tcp::socket socket(io);
      tcp::resolver resolver(io);
      boost::system::error_code ec;
      asio::connect(socket, resolver.resolve("localhost", std::to_string(port_), ec), ec);
      return !ec;
    });
    EXPECT_TRUE(up) << "server did not start listening";
  }

  // The maps are emptied while the loop still runs, so the socket tasks waiting on their
  // queues see the end and finish on a live executor; what is left is destroyed with it.
  ~RunningServer() {
    {
      std::lock_guard lock(state_.main_conns->mutex);
      state_.main_conns->map.clear();
    }
    {
      std::lock_guard lock(state_.sessions->mutex);
      state_.sessions->map.clear();
    }
    loop_.stop();
  }

  std::uint16_t port() const { return port_; }
  const AppState& state() const { return state_; }
  FakeAppHandle& app() { return *app_; }

 private:
  Loop loop_;
  std::shared_ptr<FakeAppHandle> app_;
  AppState state_;
  std::uint16_t port_ = 0;
};

inline asio::awaitable<void> connect_localhost(tcp::socket& socket, std::uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto endpoints =
      co_await resolver.async_resolve("localhost", std::to_string(port), asio::use_awaitable);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
}

struct Header {
  std::string name;
  std::string value;
};

// A request written byte for byte as given (repeated headers, odd spacing and all). A
// Host header is added; Content-Length is added for a body unless a header names it.
inline std::string raw_request(const std::string& method, const std::string& target,
                               const std::vector<Header>& headers, const std::string& body = "",
                               bool add_length = true) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) {
    text += h.name + ": " + h.value + "\r\n";
  }
  if (add_length && (!body.empty() || method == "POST")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  return text;
}

using HttpResponse = bhttp::response<bhttp::string_body>;

// One HTTP connection; requests on it reuse the connection (keep-alive).
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : socket_(loop_.io()) {
    loop_.run(connect_localhost(socket_, port));
  }
  ~HttpClient() { loop_.stop(); }

  HttpResponse send(const std::string& raw, bool head = false) {
    return loop_.run(exchange(raw, head));
  }

  HttpResponse request(const std::string& method, const std::string& target,
                       const std::vector<Header>& headers, const std::string& body = "") {
    return send(raw_request(method, target, headers, body), method == "HEAD");
  }

  // Reads one more answer without sending (after an interim 100 Continue).
  HttpResponse read_response() { return loop_.run(exchange("", false)); }

  // Whether the server has closed the connection (a read sees its end).
  bool closed_by_server() { return loop_.run(read_end()); }

 private:
  asio::awaitable<HttpResponse> exchange(std::string raw, bool head) {
    if (!raw.empty()) {
      co_await asio::async_write(socket_, asio::buffer(raw), asio::use_awaitable);
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    co_await bhttp::async_read(socket_, buffer_, parser, asio::use_awaitable);
    co_return parser.release();
  }

  asio::awaitable<bool> read_end() {
    char byte;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(&byte, 1),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  Loop loop_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline HttpResponse http_request(std::uint16_t port, const std::string& method,
                                 const std::string& target, const std::vector<Header>& headers,
                                 const std::string& body = "") {
  HttpClient client(port);
  return client.request(method, target, headers, body);
}

inline Header auth() {
  return {"Authorization", TEST_SECRET};
}
// The headers of a valid WebSocket upgrade request, without a subprotocol.
inline std::vector<Header> upgrade_headers() {
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}
inline Header json_type() {
  return {"Content-Type", "application/json"};
}

// A frame as the WebSocket client saw it.
struct Frame {
  enum class Kind { Text, Binary, Pong, Close, Error } kind;
  std::string data;
  bws::close_code close_code = bws::close_code::none;
  std::chrono::steady_clock::time_point received_at{};  // when the reader recorded it
};

// A WebSocket client that keeps reading in the background and records every frame.
class WsClient {
 public:
  // Opens `target` offering `subprotocol` (none when empty); check handshake() before use.
  WsClient(std::uint16_t port, const std::string& target, const std::string& subprotocol)
      : ws_(loop_.io()) {
    loop_.run(connect_localhost(ws_.next_layer(), port));
    ws_.set_option(bws::stream_base::decorator([subprotocol](bws::request_type& request) {
      if (!subprotocol.empty()) {
        request.set(bhttp::field::sec_websocket_protocol, subprotocol);
      }
      request.set(bhttp::field::origin, "http://localhost:3000");
    }));
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::pong) {
        record(Frame{Frame::Kind::Pong, {}});
      }
    });
    handshake_error_ = loop_.run(open(target));
    if (!handshake_error_) {
      asio::co_spawn(loop_.io(), read_all(), asio::detached);
    }
  }

  ~WsClient() {
    if (!handshake_error_) {
      try {
        close();
      } catch (...) {
      }
    }
    loop_.stop();
  }

  bool upgraded() const { return !handshake_error_; }
  const bws::response_type& handshake_response() const { return response_; }

  void send_text(const std::string& text) { loop_.run(write(text, true)); }
  void send_binary(const std::string& bytes) { loop_.run(write(bytes, false)); }

  // Sends a ping and waits for its pong: the server has then handled every frame before.
  void ping_roundtrip() {
    loop_.run(ping());
    auto frame = next([](const Frame& f) { return f.kind == Frame::Kind::Pong; });
    ASSERT_TRUE(frame) << "no pong";
  }

  // The next recorded frame other than pongs; nothing after the guard time.
  std::optional<Frame> next_frame() {
    return next([](const Frame& f) { return f.kind != Frame::Kind::Pong; });
  }

  // How many frames other than pongs are recorded and not yet taken.
  std::size_t buffered_frames() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& f : frames_) {
      count += f.kind != Frame::Kind::Pong ? 1 : 0;
    }
    return count;
  }

  void close() {
    if (!closing_) {
      closing_ = true;
      loop_.run(close_op());
    }
  }

 private:
  asio::awaitable<boost::system::error_code> open(std::string target) {
    auto [ec] = co_await ws_.async_handshake(response_, "localhost", target,
                                             asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<void> write(std::string data, bool text) {
    ws_.text(text);
    co_await ws_.async_write(asio::buffer(data), asio::use_awaitable);
  }

  asio::awaitable<void> ping() { co_await ws_.async_ping({}, asio::use_awaitable); }

  asio::awaitable<void> close_op() {
    co_await ws_.async_close(bws::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> read_all() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec == bws::error::closed) {
        record(Frame{Frame::Kind::Close, {}, static_cast<bws::close_code>(ws_.reason().code)});
        co_return;
      }
      if (ec) {
        record(Frame{Frame::Kind::Error, ec.message()});
        co_return;
      }
      record(Frame{ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                   beast::buffers_to_string(buffer.data())});
    }
  }

  void record(Frame frame) {
    frame.received_at = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    ready_.notify_all();
  }

  std::optional<Frame> next(const std::function<bool(const Frame&)>& wanted) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + GUARD;
    for (;;) {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (wanted(*it)) {
          Frame frame = std::move(*it);
          frames_.erase(it);
          return frame;
        }
      }
      if (ready_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return std::nullopt;
      }
    }
  }

  Loop loop_;
  bws::stream<tcp::socket> ws_;
  bws::response_type response_;
  boost::system::error_code handshake_error_;
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame> frames_;
};

// The page's road into a session: its main socket, a session made for that client, and
// the session's socket. Each step checks what every use needs and gives what it got, so a
// caller can stop there with an ASSERT of its own.

// The main socket, its "opened" message and the client id that names (empty without it).
struct MainSocket {
  std::unique_ptr<WsClient> ws;
  std::optional<Frame> opened;
  std::string client_id;
};

inline MainSocket open_main(std::uint16_t port) {
  MainSocket main{std::make_unique<WsClient>(port, "/ws", TEST_SECRET), std::nullopt, {}};
  EXPECT_TRUE(main.ws->upgraded());
  main.opened = main.ws->next_frame();
  EXPECT_TRUE(main.opened && main.opened->kind == Frame::Kind::Text);
  if (main.opened) {
    main.client_id = nlohmann::json::parse(main.opened->data).at("data").at("clientId");
  }
  return main;
}

// The answer to POST /session and the session id it names (empty unless it is 200).
struct CreatedSession {
  HttpResponse response;
  std::string id;
};

inline CreatedSession create_session(std::uint16_t port, const std::string& client_id) {
  CreatedSession created{http_request(port, "POST", "/session", {auth(), json_type()},
                                      nlohmann::json{{"clientId", client_id}}.dump()),
                         {}};
  EXPECT_EQ(created.response.result_int(), 200) << created.response.body();
  if (created.response.result_int() == 200) {
    created.id = nlohmann::json::parse(created.response.body()).at("sessionId");
  }
  return created;
}

inline std::unique_ptr<WsClient> open_session(std::uint16_t port, const std::string& session_id) {
  auto ws = std::make_unique<WsClient>(port, "/ws/session/" + session_id, TEST_SECRET);
  EXPECT_TRUE(ws->upgraded());
  return ws;
}

}  // namespace trovik::server::test_support
