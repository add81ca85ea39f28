#pragma once

// The router: the route table, and the connection task that takes every request through
// the cross-origin layer, the secret check and the route's method dispatch and handler.
//
// Writing a route handler
// -----------------------
// An HTTP handler is a plain function or a coroutine taking, in this order, the state,
// its path parameters (one std::string each, percent-decoded, in pattern order) and its
// decoded body, and returning a Response:
//
//   Response create_session(AppState state, CreateSessionBody body);
//   boost::asio::awaitable<Response> start_command(AppState state, std::string command,
//                                                  std::string session_id,
//                                                  nlohmann::json body);
//
// json_route(&handler) turns it into a table entry whose body goes through the JSON body
// reader (server/json_body.hpp: 415, 413, 400) and then through the body type's decoder,
//
//   DecodeResult<Body> decode_json_body(const JsonBody&, std::type_identity<Body>);
//
// declared next to the body type (found by argument-dependent lookup). A decoder sees the
// parsed value and the top-level keys that occurred more than once; it answers a
// BodyRejection (422 by default, or 400 where the text itself is wrong) or the record.
// nlohmann::json as the body type takes any JSON value.
//
// Adding a route is one line in build_router's table (routes.cpp), for example
//
//   {http::verb::post, "/resize/{session_id}", json_route(&resize_pty)},
//
// Patterns are literal segments and "{name}" parameters; a parameter matches exactly one
// non-empty segment, and where two patterns fit a path the one with a literal segment
// at the first place where they differ wins.

#include "server/http.hpp"
#include "server/json_body.hpp"
#include "server/listener.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace boost::beast {

// A socket's transport is a read-ahead stream over the connection (so that frames sent in
// the same segment as the opening request are not lost); the closing handshake tears
// down the connection under it.
template <class NextLayer>
void teardown(role_type role, buffered_read_stream<NextLayer, flat_buffer>& stream,
              error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class NextLayer, class Handler>
void async_teardown(role_type role, buffered_read_stream<NextLayer, flat_buffer>& stream,
                    Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace boost::beast

namespace trovik::server {

namespace websocket = boost::beast::websocket;
// The upgraded connection: what the HTTP reader had already received after the opening
// request is read first, as the socket's first frames.
using WsStream = websocket::stream<
    boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer>>;
using PathParams = std::vector<std::string>;

// A route whose body is read as JSON before the handler runs.
struct HttpHandler {
  std::function<boost::asio::awaitable<Response>(AppState, PathParams, JsonBody)> call;
};

// A socket route decides synchronously: a refusal to send as a plain answer, or an
// upgrade to accept with the given subprotocol, after which `run` owns the socket.
struct SocketUpgrade {
  std::string subprotocol;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<WsStream>)> run;
  // What must hold before the page can learn that its socket is open: called just before
  // the opening handshake is answered (whether or not the handshake then succeeds).
  std::function<void(WsStream&)> before_answer;
};
using SocketDecision = std::variant<Response, SocketUpgrade>;
using SocketHandler =
    std::function<SocketDecision(const AppState&, const PathParams&, const RequestView&)>;

struct Route {
  http::verb method;
  std::string pattern;
  std::variant<HttpHandler, SocketHandler> handler;
};

class Router {
 public:
  Router(AppState state, std::vector<Route> routes);

  const AppState& state() const { return state_; }

  struct Match {
    std::vector<const Route*> routes;      // every route of the matched pattern
    std::vector<std::string_view> params;  // raw (still percent-encoded) segments
  };
  // The routes of the most specific pattern that fits the path, if any.
  std::optional<Match> match(std::string_view path) const;

 private:
  AppState state_;
  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> segments_;  // per route, the pattern's segments
};

// The complete router: the five routes of the table in routes.cpp (the two sockets, the
// session, the command start and the resize), the secret check, the cross-origin layer
// and the state.
std::shared_ptr<const Router> build_router(AppState state);

// Serves one accepted connection: HTTP/1.1 with keep-alive until the peer closes, an
// error, a request head not complete within `head_timeout` of the wait for it, or a
// socket upgrade, which hands the connection to its route. `slot` is the connection's
// place among those the server holds: waiting while a head is awaited, serving otherwise.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<const Router> router,
                                              boost::asio::ip::tcp::socket socket,
                                              ConnectionSlot slot,
                                              std::chrono::steady_clock::duration head_timeout);

namespace detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};

Response route_misconfigured();

template <class R, class... Args, class Body, std::size_t... I>
boost::asio::awaitable<Response> invoke_route(R (*fn)(Args...), AppState state, PathParams params,
                                              Body body, std::index_sequence<I...>) {
  if constexpr (is_awaitable<R>::value) {
    co_return co_await fn(std::move(state), std::move(params[I])..., std::move(body));
  } else {
    co_return fn(std::move(state), std::move(params[I])..., std::move(body));
  }
}

template <class R, class... Args>
boost::asio::awaitable<Response> run_json_route(R (*fn)(Args...), AppState state, PathParams params,
                                                JsonBody body) {
  constexpr std::size_t arity = sizeof...(Args);
  static_assert(arity >= 2, "a handler takes the state, its path parameters and its body");
  using BodyType = std::decay_t<std::tuple_element_t<arity - 1, std::tuple<Args...>>>;
  if (params.size() != arity - 2) {
    co_return route_misconfigured();
  }
  auto decoded = decode_json_body(body, std::type_identity<BodyType>{});
  if (auto* rejected = std::get_if<BodyRejection>(&decoded)) {
    co_return rejection_response(*rejected);
  }
  co_return co_await invoke_route(fn, std::move(state), std::move(params),
                                  std::move(std::get<0>(decoded)),
                                  std::make_index_sequence<arity - 2>{});
}

}  // namespace detail

template <class R, class... Args>
HttpHandler json_route(R (*fn)(Args...)) {
  return HttpHandler{[fn](AppState state, PathParams params, JsonBody body) {
    return detail::run_json_route(fn, std::move(state), std::move(params), std::move(body));
  }};
}

}  // namespace trovik::server
