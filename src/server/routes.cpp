#include "server/routes.hpp"

#include "server/auth.hpp"
#include "server/command_handler.hpp"
#include "server/cors.hpp"
#include "server/front.hpp"
#include "server/log.hpp"
#include "server/session_handler.hpp"
#include "server/ws_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <exception>

namespace trovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto IO_TIMEOUT = std::chrono::seconds(30);
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t LINGER_LIMIT = 4 * JSON_BODY_LIMIT;

// Reads up to the blank line that ends a header block, within the deadline the stream
// already has; leaves the bytes after it in the buffer. Nothing at end of stream, on an
// error, at the deadline or on a header over the limit.
asio::awaitable<std::optional<std::string>> read_header_block(beast::tcp_stream& stream,
                                                              beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto end = data.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string block(data.substr(0, end + 4));
      buffer.consume(end + 4);
      co_return block;
    }
    if (buffer.size() > HEADER_LIMIT) {
      co_return std::nullopt;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_nothrow);
    if (ec) {
      co_return std::nullopt;
    }
    buffer.commit(n);
  }
}

// The outcome of one request inside the connection: an answer to write, or a socket
// upgrade that takes the connection over.
struct Outcome {
  std::optional<Response> response;
  std::optional<SocketUpgrade> upgrade;
  bool close_after = false;
};

// The socket upgrade or the handler stage of a route that the front has let through.
asio::awaitable<Outcome> dispatch(const Router& router, FrontDecision& front, RequestParser& parser,
                                  const RequestView& view, beast::tcp_stream& stream,
                                  beast::flat_buffer& buffer) {
  Outcome outcome;
  const Route* route = front.route;
  PathParams params = std::move(front.params);
  if (auto* socket = std::get_if<SocketHandler>(&route->handler)) {
    auto decision = (*socket)(router.state(), params, view);
    if (auto* refusal = std::get_if<Response>(&decision)) {
      outcome.response = std::move(*refusal);
    } else {
      outcome.upgrade = std::move(std::get<SocketUpgrade>(decision));
    }
    co_return outcome;
  }
  const auto& handler = std::get<HttpHandler>(route->handler);

  parser.body_limit(JSON_BODY_LIMIT);
  stream.expires_after(IO_TIMEOUT);
  // A client that waits for leave to send its body (curl does for larger bodies).
  if (auto expect = view.message.find(http::field::expect);
      expect != view.message.end() && beast::iequals(expect->value(), "100-continue") &&
      !parser.is_done()) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(CONTINUE), use_nothrow);
    if (write_error) {
      outcome.response = text_response(http::status::bad_request, "Connection failed");
      outcome.close_after = true;
      co_return outcome;
    }
  }
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
  if (ec == http::error::body_limit) {
    outcome.response = payload_too_large_response();
    outcome.close_after = true;
    co_return outcome;
  }
  if (ec) {
    outcome.response = text_response(http::status::bad_request,
                                     "Failed to buffer the request body: " + ec.message());
    outcome.close_after = true;
    co_return outcome;
  }
  auto parsed = parse_json_body(parser.get().body());
  if (auto* error = std::get_if<std::string>(&parsed)) {
    outcome.response = bad_body_response(*error);
    co_return outcome;
  }
  outcome.response = co_await handler.call(router.state(), std::move(params),
                                           std::move(std::get<JsonBody>(parsed)));
  co_return outcome;
}

// An upgraded connection keeps its place among the held connections as long as any of
// its socket tasks holds it.
struct UpgradedConnection {
  UpgradedConnection(beast::tcp_stream stream, ConnectionSlot held)
      : ws(std::move(stream)), slot(std::move(held)) {}
  WsStream ws;
  ConnectionSlot slot;
};

asio::awaitable<void> accept_upgrade(beast::tcp_stream stream, ConnectionSlot slot,
                                     beast::flat_buffer read_ahead, const Request& request,
                                     SocketUpgrade upgrade, CorsHeaders cors) {
  stream.expires_never();
  auto connection = std::make_shared<UpgradedConnection>(std::move(stream), std::move(slot));
  std::shared_ptr<WsStream> ws(connection, &connection->ws);
  connection.reset();
  // A page may send its first message in the same segment as the opening request.
  auto& first_bytes = ws->next_layer().buffer();
  first_bytes.commit(asio::buffer_copy(first_bytes.prepare(read_ahead.size()), read_ahead.data()));
  // No keep-alive pings and no idle timeout; the opening and closing handshakes are
  // bounded so that a silent peer cannot hold a socket task forever.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = IO_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->set_option(websocket::stream_base::decorator(
      [subprotocol = upgrade.subprotocol, cors](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, subprotocol);
        add_cors_headers(response, cors);
      }));
  if (upgrade.before_answer) {
    upgrade.before_answer(*ws);
  }
  auto [ec] = co_await ws->async_accept(request, use_nothrow);
  if (ec) {
    co_return;
  }
  co_await upgrade.run(std::move(ws));
}

}  // namespace

std::shared_ptr<const Router> build_router(AppState state) {
  std::vector<Route> routes = {
      {http::verb::get, "/ws",
       SocketHandler([](const AppState& s, const PathParams&, const RequestView& request) {
         return main_ws(s, request);
       })},
      {http::verb::get, "/ws/session/{session_id}",
       SocketHandler([](const AppState& s, const PathParams& params, const RequestView& request) {
         return session_ws(s, params.at(0), request);
       })},
      {http::verb::post, "/session", json_route(&create_session)},
      {http::verb::post, "/{command}/{session_id}/start", json_route(&start_command)},
      {http::verb::post, "/resize/{session_id}", json_route(&resize_pty)},
  };
  return std::make_shared<const Router>(std::move(state), std::move(routes));
}

namespace detail {

Response route_misconfigured() {
  return text_response(http::status::internal_server_error, "Route misconfigured");
}

}  // namespace detail

asio::awaitable<void> serve_connection(std::shared_ptr<const Router> router,
                                       asio::ip::tcp::socket socket, ConnectionSlot slot,
                                       std::chrono::steady_clock::duration head_timeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto close_to_make_room = [&stream] { stream.close(); };
  for (;;) {
    // One deadline for the whole head, however slowly its bytes come.
    slot.waiting(close_to_make_room);
    stream.expires_after(head_timeout);
    auto header = co_await read_header_block(stream, buffer);
    if (!header) {
      break;
    }
    slot.serving();
    RequestParser parser;
    if (!parse_request_head(parser, *header)) {
      Response response = text_response(http::status::bad_request, "Bad Request");
      response.keep_alive(false);
      stream.expires_after(IO_TIMEOUT);
      co_await http::async_write(stream, response, use_nothrow);
      break;
    }
    const Request& message = parser.get();
    RequestView view{message, *header};
    FrontDecision front = decide_front(*router, parser, view);
    CorsHeaders& cors = front.cors;

    Outcome outcome;
    if (front.answer) {
      outcome.response = std::move(front.answer);
    } else {
      outcome = co_await dispatch(*router, front, parser, view, stream, buffer);
    }

    if (outcome.upgrade) {
      co_await accept_upgrade(std::move(stream), std::move(slot), std::move(buffer), message,
                              std::move(*outcome.upgrade), std::move(cors));
      co_return;
    }
    Response& response = *outcome.response;
    if (message.method() != http::verb::options) {
      add_cors_headers(response, cors);
    }
    // A body left unread would be taken for the next request, so such a connection ends
    // after its answer.
    bool keep_alive = message.keep_alive() && parser.is_done() && !outcome.close_after;
    response.version(message.version());
    response.keep_alive(keep_alive);
    if (message.method() == http::verb::head) {
      response.body().clear();
    }
    stream.expires_after(IO_TIMEOUT);
    auto [ec, n] = co_await http::async_write(stream, response, use_nothrow);
    if (ec || !keep_alive) {
      break;
    }
  }
  slot.waiting(close_to_make_room);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Closing with unread request bytes would reset the connection, and the peer could lose
  // the answer it has not read yet; so what it still sends is read and dropped, briefly.
  std::size_t drained = 0;
  char sink[8192];
  stream.expires_after(LINGER_TIMEOUT);
  while (drained < LINGER_LIMIT) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (ec) {
      break;
    }
    drained += n;
  }
}

}  // namespace trovik::server
