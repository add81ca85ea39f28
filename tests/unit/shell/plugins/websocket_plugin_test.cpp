/*
 * Tests the WebSocket plugin against a real server on the loopback address. EchoServer runs on its
 * own thread and sends messages back, while the tests connect, send and close through call().
 * Answers to commands come back through the responder, but incoming frames reach the page as app
 * events, named by the channel or, without one, by the connection id. That is why the tests check
 * two paths: the value call() returns and the list wait_events() collects.
 */
#include "shell/plugins/websocket_plugin.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fake_app.hpp"
#include "support/open_sockets.hpp"

namespace trovik::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using testing::FakeApp;
using testing::make_call;

// Echoes every message with its type, one connection at a time; the text "close-me"
// makes it close the connection itself with 4000 "bye".
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which is then read back from the bound acceptor. The
  // thread starts in the initializer list, so it may only use members declared before it.
  EchoServer()
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()),
        thread_([this] { serve(); }) {}
  // The steps depend on their order. The flag is set first, the shutdown ends a read in progress,
  // and the throwaway connection makes a blocked accept() return so that serve() sees the flag and
  // leaves. Only then can join() finish.
  ~EchoServer() {
    stopping_ = true;
    // A connection left open by a failing test must not keep the server thread waiting.
    ::shutdown(current_fd_.load(), SHUT_RDWR);
    beast::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::string seen_header() {
    std::lock_guard lock(mutex_);
    return seen_header_;
  }

 private:
  void serve() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) {
        return;
      }
      // The handle is saved before the socket is moved into the stream, since the moved-from
      // socket no longer holds it. The destructor uses it to interrupt a blocked read.
      current_fd_ = socket.native_handle();
      websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      // The upgrade request is read by hand so that its header can be recorded before the
      // handshake is answered. A client whose connect has succeeded can therefore rely on
      // seen_header() being set.
      beast::http::read(ws.next_layer(), buffer, request, ec);
      if (ec) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        seen_header_ = std::string(request["x-token"]);
      }
      ws.accept(request, ec);
      while (!ec) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) {
          break;
        }
        if (ws.got_text() && beast::buffers_to_string(message.data()) == "close-me") {
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"), ec);
          // Drain until the client's answer to our close frame.
          while (!ec) {
            ws.read(message, ec);
          }
          break;
        }
        // The reply takes the type of the message just read; without this a binary message could
        // come back as text.
        ws.text(ws.got_text());
        ws.write(message.data(), ec);
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> current_fd_{-1};
  std::mutex mutex_;
  std::string seen_header_;
  // Declared last because serve() starts running during construction and uses the members above.
  std::thread thread_;
};

// Sends one command and returns its value, whether it resolved or was rejected. Tests that expect
// an error pass false and compare the returned text.
json call(WebSocketPlugin& plugin, const std::shared_ptr<FakeApp>& app, const std::string& command,
          json args, bool expect_resolved = true) {
  auto [c, answer] = make_call("plugin:websocket|" + command, std::move(args));
  EXPECT_TRUE(plugin.invoke(app, command, c, {}));
  const auto result = answer->wait();
  EXPECT_EQ(result.resolved, expect_resolved) << command << " " << result.value;
  return result.value;
}

json text(const std::string& data) {
  return {{"type", "Text"}, {"data", data}};
}

TEST(WebSocketPlugin, RoundTripDeliversEveryFrameInOrderThenTheClose) {
  EchoServer server;
  auto app = testing::make_app();
  WebSocketPlugin plugin;
  const auto url = "ws://localhost:" + std::to_string(server.port()) + "/echo?x=1";
  const auto id = call(plugin, app, "connect",
                       {{"url", url},
                        {"headers", json::array({json::array({"x-token", "t0k"})})},
                        {"channel", "abc-1"}});
  ASSERT_TRUE(id.is_number());
  EXPECT_EQ(server.seen_header(), "t0k");

  std::vector<json> expected;
  // No echo is awaited between sends, so replies may pile up while more messages go out; the final
  // comparison shows that their order still holds.
  for (int i = 0; i < 40; ++i) {
    call(plugin, app, "send", {{"id", id}, {"message", text("m" + std::to_string(i))}});
    expected.push_back(text("m" + std::to_string(i)));
  }
  const json binary = {{"type", "Binary"}, {"data", {0, 1, 127, 255}}};
  call(plugin, app, "send", {{"id", id}, {"message", binary}});
  expected.push_back(binary);
  // The server's code never handles pings: Beast answers them by itself during a read, with the
  // same payload. The page is expected to see that answer as a Pong frame.
  call(plugin, app, "send", {{"id", id}, {"message", {{"type", "Ping"}, {"data", {7, 8}}}}});
  expected.push_back({{"type", "Pong"}, {"data", {7, 8}}});
  // Frames that arrive once the page has started closing are not delivered.
  ASSERT_EQ(app->wait_events("websocket://abc-1", expected.size()).size(), expected.size());
  call(plugin, app, "send",
       {{"id", id},
        {"message", {{"type", "Close"}, {"data", {{"code", 1000}, {"reason", "done"}}}}}});
  // The event carries the peer's answer to our close frame (this peer gives no reason).
  expected.push_back({{"type", "Close"}, {"data", {{"code", 1000}, {"reason", ""}}}});

  // By now 43 events are expected: 40 texts, one binary message, one Pong and the Close.
  const auto events = app->wait_events("websocket://abc-1", expected.size());
  EXPECT_EQ(json(events), json(expected));
  // Once closed, the id is gone.
  EXPECT_EQ(call(plugin, app, "send", {{"id", id}, {"message", text("late")}}, false),
            "no WebSocket connection with id " + id.dump());
}

// Without close-on-exec, a program started by the app would inherit the connection and could keep
// it open.
TEST(WebSocketPlugin, TheConnectionsSocketIsCloseOnExec) {
  EchoServer server;
  auto app = testing::make_app();
  WebSocketPlugin plugin;
  const auto id =
      call(plugin, app, "connect", {{"url", "ws://localhost:" + std::to_string(server.port())}});
  ASSERT_TRUE(id.is_number());
  // The server runs in this same process, so both ends of the connection are open here. Only the
  // client's end has the server's port as its peer, which is why exactly one socket is expected.
  const auto sockets = open_sockets::sockets_on_port(server.port(), open_sockets::PortSide::Peer);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(sockets[0].close_on_exec);
  call(plugin, app, "send",
       {{"id", id}, {"message", {{"type", "Close"}, {"data", {{"code", 1000}, {"reason", ""}}}}}});
}

TEST(WebSocketPlugin, ACloseFromThePeerReachesThePageWithItsCode) {
  EchoServer server;
  auto app = testing::make_app();
  WebSocketPlugin plugin;
  const auto id =
      call(plugin, app, "connect", {{"url", "ws://127.0.0.1:" + std::to_string(server.port())}});
  call(plugin, app, "send", {{"id", id}, {"message", text("close-me")}});
  // Without a channel, the events go by the connection's id.
  EXPECT_EQ(
      app->wait_events("websocket://" + id.dump(), 1),
      std::vector<json>({{{"type", "Close"}, {"data", {{"code", 4000}, {"reason", "bye"}}}}}));
}

TEST(WebSocketPlugin, FailuresReachThePageAsTexts) {
  // Nothing is expected to listen on this port, so the connection attempt is refused at once.
  const auto closed_port = open_sockets::free_port();
  auto app = testing::make_app();
  WebSocketPlugin plugin;
  EXPECT_EQ(call(plugin, app, "connect", {{"url", "ws://127.0.0.1:" + std::to_string(closed_port)}},
                 false),
            "Connection refused");
  // Each entry pairs bad arguments with the exact text the page gets. The header value with a line
  // break matters most: sent as it stands, it would add a second header to the request.
  const std::pair<json, std::string> bad_connects[] = {
      {{{"url", "http://localhost/"}}, "unsupported URL scheme http (expected ws or wss)"},
      {{{"url", 3}}, "invalid args `url` for command `connect`: expected a URL text"},
      {{{"url", "ws://localhost/"}, {"headers", json::array({json::array({"x", "a\r\nb: c"})})}},
       "invalid args `headers` for command `connect`: expected a list of [name, value] pairs"},
      {{{"url", "ws://localhost/"}, {"channel", "../x"}},
       "invalid args `channel` for command `connect`: expected up to 64 letters, digits, '-' or "
       "'_'"},
  };
  for (const auto& [args, expected] : bad_connects) {
    EXPECT_EQ(call(plugin, app, "connect", args, false), expected) << args;
  }
  // No connection was ever made, so id 1 is unknown in each case. The first three still report the
  // message, which shows that it is checked before the id is looked up; only the well-formed text
  // gets as far as the id. The value 256 is one more than a byte can hold.
  const std::pair<json, std::string> bad_sends[] = {
      {{{"id", 1}, {"message", {{"type", "Shout"}}}},
       "invalid args `message` for command `send`: unknown message type Shout"},
      {{{"id", 1}, {"message", {{"type", "Binary"}, {"data", {1, 256}}}}},
       "invalid args `message` for command `send`: a Binary message carries a list of bytes"},
      {{{"id", 1}, {"message", {{"type", "Text"}, {"data", 1}}}},
       "invalid args `message` for command `send`: a Text message carries a text"},
      {{{"id", 1}, {"message", text("x")}}, "no WebSocket connection with id 1"},
  };
  for (const auto& [args, expected] : bad_sends) {
    EXPECT_EQ(call(plugin, app, "send", args, false), expected) << args;
  }
}

}  // namespace
}  // namespace trovik::shell
