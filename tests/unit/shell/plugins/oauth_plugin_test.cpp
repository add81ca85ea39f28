/*
 * Plays the browser's part against the OAuth plugin's local listener. The tests send the plugin's
 * `start` and `cancel` commands through call(), take the port from the answer and then connect to
 * it with plain blocking sockets, mostly through redirect(). What the page would see is read from
 * the fake app's events, and what the browser would see is the returned response or error text.
 * The plugin must listen while the test thread blocks in a socket call, so each test keeps it
 * alive in a local variable.
 */
#include "shell/plugins/oauth_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/fake_app.hpp"
#include "support/open_sockets.hpp"

namespace trovik::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using open_sockets::free_port;
using testing::make_app;
using testing::make_call;

// Returns the resolved value or, with `expect_resolved` false, the error text the page would get.
// A mismatch is reported but does not stop the test, so the value comes back either way.
json call(OAuthPlugin& plugin, const std::shared_ptr<testing::FakeApp>& app,
          const std::string& command, json args, bool expect_resolved = true) {
  auto [c, answer] = make_call("plugin:oauth|" + command, std::move(args));
  EXPECT_TRUE(plugin.invoke(app, command, c, {}));
  const auto result = answer->wait();
  EXPECT_EQ(result.resolved, expect_resolved) << command << " " << result.value;
  return result.value;
}

// What a browser does with the redirect: one GET; the page it gets back, or the
// connection error.
std::variant<http::response<http::string_body>, std::string> redirect(std::uint16_t port,
                                                                      const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A closed port ends here, and the system's text, such as "Connection refused", becomes the
  // string alternative that tests compare with.
  if (ec) {
    return ec.message();
  }
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(socket, request, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) {
    return ec.message();
  }
  return response;
}

// Covers the whole life of a listener: start, one redirect, one event, closed port. The event has
// to carry the request target undecoded, so the `%20` in `state=x%20y` must still be there.
TEST(OAuthPlugin, FirstRequestReachesThePageOnceAndTheBrowserGetsAPage) {
  auto app = make_app();
  OAuthPlugin plugin;
  const auto port = call(plugin, app, "start", json::object()).get<std::uint16_t>();
  ASSERT_NE(port, 0);

  // A connection the browser opened and never used holds nothing up.
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  // Connected before the real request and kept open to the end of the test, so a listener that
  // served connections strictly in turn would wait on this one.
  idle.connect({asio::ip::make_address("127.0.0.1"), port});

  const auto first = redirect(port, "/callback?code=abc&state=x%20y");
  // Has to be an ASSERT: the std::get below would throw if the variant held an error text.
  ASSERT_TRUE(std::holds_alternative<http::response<http::string_body>>(first))
      << std::get<std::string>(first);
  const auto& page = std::get<http::response<http::string_body>>(first);
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("return to Trovik"), std::string::npos);

  const auto expected_url =
      "http://127.0.0.1:" + std::to_string(port) + "/callback?code=abc&state=x%20y";
  EXPECT_EQ(app->wait_events("oauth://url", 1), std::vector<json>{expected_url});

  // The listener closed with the first request: a second one finds no one.
  EXPECT_EQ(std::get<std::string>(redirect(port, "/again")), "Connection refused");
  // Shows that the refused second request left no further event behind.
  EXPECT_EQ(app->events().size(), 1u);
}

TEST(OAuthPlugin, TheListenerAndItsConnectionsAreCloseOnExec) {
  auto app = make_app();
  OAuthPlugin plugin;
  const auto port = call(plugin, app, "start", json::object()).get<std::uint16_t>();
  asio::io_context io;
  asio::ip::tcp::socket browser(io);
  browser.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<open_sockets::OpenSocket> sockets;
  // The kernel completes a connect before the listener's program has accepted it, so the second
  // descriptor can appear late. The loop polls for up to 1000 * 5 ms = 5 s. The browser's own
  // socket is in this process too, but it has the port on its remote side and so is not counted.
  for (int i = 0; i < 1000 && sockets.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sockets = open_sockets::sockets_on_port(port, open_sockets::PortSide::Local);
  }
  ASSERT_EQ(sockets.size(), 2u);  // the listener and the browser's connection
  for (const auto& socket : sockets) {
    EXPECT_TRUE(socket.close_on_exec) << (socket.listening ? "listener" : "connection");
  }
  call(plugin, app, "cancel", {{"port", port}});
}

TEST(OAuthPlugin, CancelClosesThePort) {
  auto app = make_app();
  OAuthPlugin plugin;
  // Kept as JSON so it can go back into the `cancel` arguments as it came; it is converted only
  // for the socket call.
  const auto port = call(plugin, app, "start", json::object());
  EXPECT_EQ(call(plugin, app, "cancel", {{"port", port}}), nullptr);
  EXPECT_EQ(std::get<std::string>(redirect(port.get<std::uint16_t>(), "/cb")),
            "Connection refused");
  // Cancelling again, or a port that was never opened, has nothing left to do.
  EXPECT_EQ(call(plugin, app, "cancel", {{"port", port}}), nullptr);
  EXPECT_TRUE(app->events().empty());
}

TEST(OAuthPlugin, ListensOnTheFirstFreeOfTheGivenPorts) {
  auto app = make_app();
  OAuthPlugin plugin;
  asio::io_context io;
  // Holds its port until the test ends, which makes `taken` unusable for the plugin.
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = busy.local_endpoint().port();
  const auto wanted = free_port();
  // With the busy port first in the list, an answer of `wanted` proves that the plugin went on to
  // the next entry. With the busy port alone, the bind error itself is the answer.
  EXPECT_EQ(call(plugin, app, "start", {{"ports", {taken, wanted}}}), wanted);
  EXPECT_EQ(call(plugin, app, "start", {{"ports", {taken}}}, false), "Address already in use");
  // The list is well formed but its element is a string, which is refused rather than converted to
  // port 80.
  EXPECT_EQ(call(plugin, app, "start", {{"ports", {"80"}}}, false),
            "invalid args `ports` for command `start`: expected a list of ports");
  EXPECT_EQ(call(plugin, app, "cancel", json::object(), false),
            "invalid args `port` for command `cancel`: expected a port");
}

}  // namespace
}  // namespace trovik::shell
