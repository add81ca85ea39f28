/*
 * Speaks the server's HTTP and WebSocket interface for the cases, with network errors handed back
 * as Failure values. The calls build on each other: MainSocket::open learns the client id,
 * open_session posts it and connects to the session it gets back, then start_terminal and
 * type_text act on that session. Meanwhile read_loop runs detached on the main socket, stores
 * finish messages in finished_ and wakes wait_finish by cancelling the timer changed_. These
 * members have no lock, so both must run on the same thread.
 */
#include "road.hpp"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace trovik::bench {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Makes an operation return its error code as the first element of a tuple instead of throwing it.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

Failure fail(std::string_view step, const boost::system::error_code& ec) {
  return Failure{std::string(step) + ": " + ec.message()};
}

std::string host_field(const Target& target) {
  return target.host + ":" + std::to_string(target.port);
}

}  // namespace

asio::awaitable<Result<Target>> resolve_target(std::string host, std::uint16_t port,
                                               std::string secret) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), nothrow);
  if (ec) {
    co_return fail("resolve " + host, ec);
  }
  co_return Target{std::move(host), port, std::move(secret), std::move(endpoints)};
}

asio::awaitable<Result<std::unique_ptr<Ws>>> open_socket(const Target& target,
                                                         std::string_view path) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  auto [connect_ec, endpoint] =
      co_await beast::get_lowest_layer(*ws).async_connect(target.endpoints, nothrow);
  if (connect_ec) {
    co_return fail("connect", connect_ec);
  }
  // Small writes go out at once and are not held back to be merged, which would distort the round
  // trips of single keys.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  const std::string secret = target.secret;
  // The secret travels in the subprotocol header of the handshake, while post_json puts it in the
  // Authorization header. The decorator holds its own copy, since the socket keeps it.
  ws->set_option(websocket::stream_base::decorator([secret](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, secret);
  }));
  auto [ec] = co_await ws->async_handshake(host_field(target), std::string(path), nothrow);
  if (ec) {
    co_return fail("websocket handshake " + std::string(path), ec);
  }
  ws->binary(true);
  co_return std::move(ws);
}

// Each request uses a connection of its own and asks the server to close it afterwards, so no
// state carries over between requests.
asio::awaitable<Result<HttpAnswer>> post_json(const Target& target, std::string_view path,
                                              std::string_view body) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [connect_ec, endpoint] = co_await stream.async_connect(target.endpoints, nothrow);
  if (connect_ec) {
    co_return fail("connect", connect_ec);
  }
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> request{http::verb::post, std::string(path), 11};
  request.set(http::field::host, host_field(target));
  request.set(http::field::authorization, target.secret);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = std::string(body);
  // Derives the Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(stream, request, nothrow);
  if (write_ec) {
    co_return fail("POST " + std::string(path), write_ec);
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_ec, read] = co_await http::async_read(stream, buffer, response, nothrow);
  if (read_ec) {
    co_return fail("POST " + std::string(path) + " answer", read_ec);
  }
  // The answer is complete by now, so an error while shutting down changes nothing.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return HttpAnswer{response.result_int(), std::move(response.body())};
}

// The returned data is a view into `buffer`: it holds only until the next read into that buffer,
// which clears it first. A proper WebSocket close comes back as a Closed frame, while a broken
// connection is a Failure.
asio::awaitable<Result<Frame>> read_frame(Ws& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  auto [ec, size] = co_await ws.async_read(buffer, nothrow);
  if (ec == websocket::error::closed) {
    co_return Frame{Frame::Kind::Closed, {}};
  }
  if (ec) {
    co_return fail("session socket read", ec);
  }
  const std::string_view data(static_cast<const char*>(buffer.data().data()), size);
  co_return Frame{ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, data};
}

// The timer is set to the end of time and so does not run out by itself. It serves as a signal:
// cancelling it wakes every coroutine that waits on it.
MainSocket::MainSocket(std::unique_ptr<Ws> ws)
    : ws_(std::move(ws)),
      changed_(ws_->get_executor(), std::chrono::steady_clock::time_point::max()) {}

asio::awaitable<Result<std::shared_ptr<MainSocket>>> MainSocket::open(const Target& target) {
  auto ws = co_await open_socket(target, "/ws");
  if (failed(ws)) {
    co_return std::get<Failure>(std::move(ws));
  }
  std::shared_ptr<MainSocket> main(new MainSocket(std::move(std::get<0>(ws))));
  beast::flat_buffer buffer;
  auto [ec, size] = co_await main->ws_->async_read(buffer, nothrow);
  if (ec) {
    co_return fail("main socket opened", ec);
  }
  const auto opened = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr,
                                            /*allow_exceptions=*/false);
  // Tested from left to right, so that the inner object is looked into only once it is known to be
  // there. Invalid JSON fails the first test, and an empty clientId is refused as well.
  if (!opened.is_object() || opened.value("key", "") != "opened" || !opened.contains("data") ||
      !opened["data"].is_object() || !opened["data"].value("clientId", "").size()) {
    co_return Failure{"main socket: first message is no \"opened\": " +
                      beast::buffers_to_string(buffer.data())};
  }
  main->client_id_ = opened["data"]["clientId"].get<std::string>();
  // Started only now because a WebSocket stream allows one read at a time, and the first message
  // was read here.
  asio::co_spawn(main->ws_->get_executor(), main->read_loop(), asio::detached);
  co_return main;
}

asio::awaitable<void> MainSocket::read_loop() {
  // Keeps the object alive for as long as the detached loop runs, even when the caller has let go
  // of it.
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws_->async_read(buffer, nothrow);
    if (ec) {
      break;
    }
    const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr,
                                               /*allow_exceptions=*/false);
    if (message.is_object() && message.contains("key") && message["key"].is_string()) {
      const auto key = message["key"].get<std::string>();
      constexpr std::string_view prefix = "finish:";
      if (key.starts_with(prefix)) {
        // The key "finish:abc" with success true stores true under "abc". A message without the
        // success member counts as false.
        finished_[key.substr(prefix.size())] = message.value("success", false);
      }
    }
    // Done for any message; a waiter that finds nothing new for its session just waits again.
    changed_.cancel();
  }
  // Set before the wake-up, so that the waiters find it when they look again.
  ended_ = true;
  changed_.cancel();
}

// Looks at the stored state before each wait, so a finish message that came before the call is
// found too. Several sessions may wait at once; they share changed_ and each checks for its own
// id.
asio::awaitable<Result<bool>> MainSocket::wait_finish(const std::string& session_id,
                                                      std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer guard(ws_->get_executor(), deadline);
  // changed_ does not expire, so a second timer has to end the wait at the deadline. When the
  // guard is cancelled instead, `ec` is set and nobody is woken.
  guard.async_wait([self](boost::system::error_code ec) {
    if (!ec) {
      self->changed_.cancel();
    }
  });
  for (;;) {
    if (const auto found = finished_.find(session_id); found != finished_.end()) {
      guard.cancel();
      co_return found->second;
    }
    // Comes after the lookup, so a result that was stored before the socket ended still counts.
    if (ended_) {
      guard.cancel();
      co_return Failure{"main socket ended before finish:" + session_id};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Failure{"no finish:" + session_id + " in time"};
    }
    // Being cancelled is the normal way out of this wait, so its error code is ignored.
    co_await changed_.async_wait(nothrow);
  }
}

// The pending read in read_loop then ends with an error, which lets the loop finish and release
// the object.
void MainSocket::close() {
  ws_->async_close(websocket::close_code::normal, [](boost::system::error_code) {});
}

asio::awaitable<Result<Session>> open_session(const Target& target, const MainSocket& main) {
  nlohmann::json request = nlohmann::json::object();
  request["clientId"] = main.client_id();
  const auto answer = co_await post_json(target, "/session", request.dump());
  if (failed(answer)) {
    co_return std::get<Failure>(answer);
  }
  const auto& [status, body] = std::get<HttpAnswer>(answer);
  const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The status is tested together with the shape of the body, and the failure text quotes both.
  if (status != 200 || !parsed.is_object() || !parsed.contains("sessionId") ||
      !parsed["sessionId"].is_string()) {
    co_return Failure{"POST /session: " + std::to_string(status) + " " + body};
  }
  Session session{parsed["sessionId"].get<std::string>(), nullptr};
  auto ws = co_await open_socket(target, "/ws/session/" + session.id);
  if (failed(ws)) {
    co_return std::get<Failure>(std::move(ws));
  }
  session.ws = std::move(std::get<0>(ws));
  co_return std::move(session);
}

asio::awaitable<Result<bool>> start_terminal(const Target& target, const std::string& session_id) {
  const auto answer = co_await post_json(target, "/terminal/" + session_id + "/start", "{}");
  if (failed(answer)) {
    co_return std::get<Failure>(answer);
  }
  const auto& [status, body] = std::get<HttpAnswer>(answer);
  // Only 204 counts as started. The value in the result is then true in any case, so callers need
  // to test only for a Failure.
  if (status != 204) {
    co_return Failure{"start: " + std::to_string(status) + " " + body};
  }
  co_return true;
}

asio::awaitable<Result<bool>> type_text(Ws& ws, std::string_view text) {
  // Text mode is for this one message. Binary mode is restored before the error check, so that
  // later writes on the socket, such as single keys, go out as binary.
  ws.text(true);
  auto [ec, written] = co_await ws.async_write(asio::buffer(text.data(), text.size()), nothrow);
  ws.binary(true);
  if (ec) {
    co_return fail("typing", ec);
  }
  co_return true;
}

}  // namespace trovik::bench
