#include "server/mod.hpp"

#include "common/asio_sockets.hpp"
#include "server/event_loops.hpp"
#include "server/listener.hpp"
#include "server/log.hpp"
#include "server/routes.hpp"
#include "server/tool_paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

namespace trovik::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Accept failures that concern one connection or a passing shortage, not the listener.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

}  // namespace

asio::awaitable<void> start(std::shared_ptr<AppHandle> app, std::uint16_t port,
                            std::string secret) {
  AppState state;
  state.secret = std::move(secret);
  state.trovik_bin = resolve_trovik_bin();
  state.started_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  state.main_conns = std::make_shared<LockedMap<MainConn>>();
  state.sessions = std::make_shared<LockedMap<SessionState>>();
  state.app_handle = std::move(app);
  co_await serve(std::move(state), port);
}

asio::awaitable<void> serve(AppState state, std::uint16_t port, ServerLimits limits) {
  auto router = build_router(std::move(state));
  auto executor = co_await asio::this_coro::executor;

  auto bound = co_await bind_localhost(port);
  if (auto* failure = std::get_if<std::string>(&bound)) {
    log_err("Failed to bind to port " + std::to_string(port) + ": " + *failure);
    co_return;
  }
  auto& listener = std::get<tcp::acceptor>(bound);
  log_out("Trovik server listening on localhost:" + std::to_string(port));

  auto connections = std::make_shared<ConnectionTable>(limits.max_connections);
  for (;;) {
    // Each connection runs on one of the server's event loops, which have one thread each:
    // the socket tasks of one WebSocket never run at the same time, while connections on
    // other loops run in parallel.
    tcp::socket socket(next_event_loop());
    if (auto ec = co_await posix::accept_cloexec(listener, socket)) {
      if (is_transient_accept_error(ec)) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      if (ec != asio::error::operation_aborted) {
        log_err("Server error: " + socket_error_text(ec));
      }
      co_return;
    }
    auto slot = connections->admit(socket.get_executor());
    if (!slot) {
      continue;  // every held connection is serving: this one is closed unserved
    }
    // Terminal frames are small and interactive: without this, a frame sent while the
    // previous one is unacknowledged waits for the peer's delayed ACK (about 40 ms).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection_executor = socket.get_executor();
    asio::co_spawn(
        connection_executor,
        serve_connection(router, std::move(socket), std::move(*slot), limits.request_head_timeout),
        [](std::exception_ptr error) { log_failure("Connection", error); });
  }
}

}  // namespace trovik::server
