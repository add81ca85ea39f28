// The server's front: a request head through the parser, the cross-origin layer, the
// route match and the secret check, with this server's route table and no sockets.
// Input: what a client sends; the head is what comes before the first blank line.
//
// Whatever the head, a request that gets past the front to an HTTP route carries the
// secret as its (first) authorization value, however the header block is read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "server/front.hpp"

using namespace trovik::server;

namespace {

constexpr std::string_view SECRET = "Secr3tSecr3tSecr3tSecr3tSecr3tAB";

const Router& router() {
  static const Router table = [] {
    AppState state;
    state.secret = std::string(SECRET);
    state.main_conns = std::make_shared<LockedMap<MainConn>>();
    state.sessions = std::make_shared<LockedMap<SessionState>>();
    // The server's patterns; the handlers are never reached from the front.
    const auto refuse = [](const AppState&, const PathParams&, const RequestView&) {
      return SocketDecision(empty_response(http::status::forbidden));
    };
    std::vector<Route> routes = {
        {http::verb::get, "/ws", SocketHandler(refuse)},
        {http::verb::get, "/ws/session/{session_id}", SocketHandler(refuse)},
        {http::verb::post, "/session", HttpHandler{}},
        {http::verb::post, "/{command}/{session_id}/start", HttpHandler{}},
        {http::verb::post, "/resize/{session_id}", HttpHandler{}},
    };
    return Router(std::move(state), std::move(routes));
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = input.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > HEADER_LIMIT) {
    return 0;  // the server would wait for more, or drop the connection
  }
  const std::string_view block = input.substr(0, end + 4);
  RequestParser parser;
  if (!parse_request_head(parser, block)) {
    return 0;
  }
  const RequestView view{parser.get(), block};
  const FrontDecision front = decide_front(router(), parser, view);
  if (front.answer.has_value() == (front.route != nullptr)) {
    std::abort();  // exactly one of the two
  }
  if (front.route != nullptr && std::holds_alternative<HttpHandler>(front.route->handler)) {
    if (parser.get()[http::field::authorization] != SECRET) {
      std::abort();
    }
  }
  return 0;
}
