#include "server/ws_handler.hpp"

#include "common/text.hpp"
#include "server/auth.hpp"
#include "server/continuation.hpp"
#include "server/ids.hpp"
#include "server/log.hpp"
#include "server/main_message.hpp"
#include "server/session_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <tuple>

namespace trovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// For the frames of an open socket: a read or write that completes at once goes on here.
const auto go_on = continuation(use_nothrow);
constexpr auto OPENED_DELAY = std::chrono::milliseconds(50);

// Runs a socket task on the connection's executor; its end (normal or not) is reported on
// `done`, which the connection's own task waits on for the first of its two tasks.
void spawn_socket_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                       QueueSender<int> done) {
  asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr error) {
    log_failure("Socket task", error);
    done.push(0);
  });
}

// Reading ends at the page's close frame. Beast answers the frame and then waits, up to
// the closing handshake's bound, for the page to close the connection, and the reader's
// read returns only after that: a page that keeps the connection open would hold its
// socket registered (or attached) all that while.
void end_reading_at_close_frame(WsStream& ws, QueueSender<int> done) {
  ws.control_callback([done = std::move(done)](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      done.push(0);
    }
  });
}

// Runs a socket's writer and reader side by side, each holding the socket, until the
// first of them ends or the page's close frame arrives.
asio::awaitable<void> serve_until_either_ends(std::shared_ptr<WsStream> ws,
                                              asio::awaitable<void> writer,
                                              asio::awaitable<void> reader) {
  auto [done_tx, done_rx] = make_queue<int>();
  end_reading_at_close_frame(*ws, done_tx);
  spawn_socket_task(ws->get_executor(), std::move(writer), done_tx);
  spawn_socket_task(ws->get_executor(), std::move(reader), std::move(done_tx));
  ws.reset();
  co_await done_rx.receive();
}

// The subprotocol test of both socket routes: the first `sec-websocket-protocol` value,
// whole and untrimmed, must be the secret.
bool offers_secret(const AppState& state, const RequestView& request) {
  return secret_matches(visible_header(request, "sec-websocket-protocol"), state.secret);
}

Response unauthorized() {
  return text_response(http::status::unauthorized, "Unauthorized");
}

void answer_update_config(const MainMessage& message, const QueueSender<WsMessage>& tx,
                          const Sessions& sessions) {
  const std::string& session_id = message.session_id;
  const std::string& config = message.config;
  std::string error;
  // The lock covers the lookup, the write and the push of the reply, so a run that starts
  // meanwhile cannot swap the file under the write.
  std::lock_guard lock(sessions->mutex);
  auto it = sessions->map.find(session_id);
  if (it == sessions->map.end()) {
    error = "session not found: " + session_id;
  } else if (!it->second.config_path) {
    error = "no config file path for session";
  } else if (!it->second.config_dir) {
    // Its run has removed the directory, and with it the file.
    error = text::os_error_text(ENOENT);
  } else if (auto failed = write_config_file(*it->second.config_dir, config, 0666)) {
    error = std::move(*failed);
  }
  nlohmann::json reply = {{"error", error},
                          {"key", "update-config-response"},
                          {"sessionId", session_id},
                          {"success", error.empty()}};
  tx.push(WsMessage{WsMessage::Kind::Text, control_message_text(reply)});
}

// Sends what the queue holds, in order, until it ends or a send fails. Shared by both
// kinds of socket.
asio::awaitable<void> write_queued(std::shared_ptr<WsStream> ws, QueueReceiver<WsMessage> rx) {
  while (auto message = co_await rx.receive()) {
    beast::error_code ec;
    switch (message->kind) {
      case WsMessage::Kind::Text:
        ws->text(true);
        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(message->data), go_on);
        break;
      case WsMessage::Kind::Binary:
        ws->binary(true);
        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(message->data), go_on);
        break;
      case WsMessage::Kind::Close:
        // An empty close frame: no status code, no reason.
        std::tie(ec) = co_await ws->async_close(websocket::close_reason{}, use_nothrow);
        break;
    }
    if (ec) {
      co_return;
    }
  }
}

Response upgrade_error(websocket::error error) {
  return text_response(http::status::bad_request, make_error_code(error).message());
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const RequestView& request) {
  const Request& req = request.message;
  if (req.version() != 11) {
    return upgrade_error(websocket::error::bad_http_version);
  }
  if (req.method() != http::verb::get) {
    return upgrade_error(websocket::error::bad_method);
  }
  if (!req.count(http::field::host)) {
    return upgrade_error(websocket::error::no_host);
  }
  auto connection = req.find(http::field::connection);
  if (connection == req.end()) {
    return upgrade_error(websocket::error::no_connection);
  }
  if (!http::token_list{connection->value()}.exists("upgrade")) {
    return upgrade_error(websocket::error::no_connection_upgrade);
  }
  auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end()) {
    return upgrade_error(websocket::error::no_upgrade);
  }
  if (!http::token_list{upgrade->value()}.exists("websocket")) {
    return upgrade_error(websocket::error::no_upgrade_websocket);
  }
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) {
    return upgrade_error(websocket::error::no_sec_key);
  }
  if (key->value().empty() || key->value().size() > 24) {
    return upgrade_error(websocket::error::bad_sec_key);
  }
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end()) {
    return upgrade_error(websocket::error::no_sec_version);
  }
  if (version->value() != "13") {
    Response response = text_response(http::status::upgrade_required,
                                      make_error_code(websocket::error::bad_sec_version).message());
    response.set(http::field::sec_websocket_version, "13");
    return response;
  }
  return std::nullopt;
}

std::string format_start_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  auto whole_seconds = floor<seconds>(time);
  auto day = floor<days>(whole_seconds);
  year_month_day date{day};
  hh_mm_ss clock{whole_seconds - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  long long nanos = (time - whole_seconds).count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(text, sizeof text, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(text, sizeof text, ".%06lld", nanos / 1'000);
    } else {
      std::snprintf(text, sizeof text, ".%09lld", nanos);
    }
    out += text;
  }
  out += "+00:00";
  return out;
}

// ---- main socket ----

SocketDecision main_ws(const AppState& state, const RequestView& request) {
  if (auto refusal = websocket_upgrade_refusal(request)) {
    return std::move(*refusal);
  }
  if (!offers_secret(state, request)) {
    return unauthorized();
  }
  return SocketUpgrade{
      state.secret,
      [state](std::shared_ptr<WsStream> ws) { return handle_main_socket(std::move(ws), state); },
      nullptr};
}

asio::awaitable<void> handle_main_socket(std::shared_ptr<WsStream> ws, AppState state) {
  std::string client_id = new_uuid_v4();
  auto [tx, rx] = make_queue<WsMessage>();
  QueueSender<WsMessage> reader_tx = tx;
  {
    std::lock_guard lock(state.main_conns->mutex);
    state.main_conns->map.insert_or_assign(client_id, MainConn{client_id, std::move(tx)});
  }
  log_out("[ws] main connection registered: clientId=" + client_id);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer delay(executor, OPENED_DELAY);
  co_await delay.async_wait(use_nothrow);
  nlohmann::json opened = {
      {"data",
       {{"clientId", client_id}, {"startTimestamp", format_start_timestamp(state.started_at)}}},
      {"key", "opened"}};
  std::string opened_text = control_message_text(opened);
  ws->text(true);
  co_await ws->async_write(asio::buffer(opened_text), use_nothrow);  // a failure is ignored

  auto writer = main_socket_writer(ws, std::move(rx));
  auto reader = main_socket_reader(ws, std::move(reader_tx), state.app_handle, state.sessions);
  co_await serve_until_either_ends(std::move(ws), std::move(writer), std::move(reader));

  std::lock_guard lock(state.main_conns->mutex);
  state.main_conns->map.erase(client_id);
}

asio::awaitable<void> main_socket_reader(std::shared_ptr<WsStream> ws, QueueSender<WsMessage> tx,
                                         std::shared_ptr<AppHandle> app_handle, Sessions sessions) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, go_on);
    if (ec) {
      co_return;
    }
    if (!ws->got_text()) {
      continue;
    }
    const MainMessage message = read_main_message(beast::buffers_to_string(buffer.data()));
    if (message.kind == MainMessage::Kind::Terminate) {
      if (app_handle) {
        app_handle->exit(0);
      }
      co_return;
    }
    if (message.kind == MainMessage::Kind::UpdateConfig) {
      answer_update_config(message, tx, sessions);
    }
  }
}

asio::awaitable<void> main_socket_writer(std::shared_ptr<WsStream> ws,
                                         QueueReceiver<WsMessage> rx) {
  co_await write_queued(std::move(ws), std::move(rx));
}

// ---- session socket ----

SocketDecision session_ws(const AppState& state, const std::string& session_id,
                          const RequestView& request) {
  if (auto refusal = websocket_upgrade_refusal(request)) {
    return std::move(*refusal);
  }
  if (!offers_secret(state, request)) {
    return unauthorized();
  }
  {
    std::lock_guard lock(state.sessions->mutex);
    if (state.sessions->map.find(session_id) == state.sessions->map.end()) {
      return text_response(http::status::not_found, "Session not found");
    }
  }
  auto attachment = std::make_shared<std::shared_ptr<SessionAttachment>>();
  return SocketUpgrade{
      state.secret,
      [state, session_id, attachment](std::shared_ptr<WsStream> ws) {
        return handle_session_socket(std::move(ws), *attachment, session_id, state);
      },
      [state, session_id, attachment](WsStream& ws) {
        *attachment =
            std::make_shared<SessionAttachment>(state.sessions, session_id, ws.get_executor());
      }};
}

// A session socket's place in its session, taken before the page can learn that the socket
// is open (so that a start sent at once streams to it) and given up when the socket goes,
// served or not, unless a newer socket has taken it meanwhile.
class SessionAttachment {
 public:
  SessionAttachment(Sessions sessions, std::string session_id, asio::any_io_executor executor)
      : sessions_(std::move(sessions)), session_id_(std::move(session_id)) {
    auto [tx, rx] = make_queue<WsMessage>();
    mine_.emplace(tx.identity());
    rx_.emplace(std::move(rx));
    std::optional<QueueSender<WsMessage>> replaced;
    {
      std::lock_guard lock(sessions_->mutex);
      auto it = sessions_->map.find(session_id_);
      if (it != sessions_->map.end()) {
        replaced = std::exchange(it->second.ws_tx, std::move(tx));
        it->second.ws_executor = std::move(executor);
      }
    }
    // Dropping the former socket's sender closes its queue, and its writer ends.
  }
  SessionAttachment(const SessionAttachment&) = delete;
  SessionAttachment& operator=(const SessionAttachment&) = delete;

  ~SessionAttachment() {
    std::optional<QueueSender<WsMessage>> detached;
    std::lock_guard lock(sessions_->mutex);
    auto it = sessions_->map.find(session_id_);
    if (it != sessions_->map.end() && it->second.ws_tx && mine_->is(*it->second.ws_tx)) {
      detached = std::exchange(it->second.ws_tx, std::nullopt);
    }
  }

  // The queue of what is sent to the socket; once.
  QueueReceiver<WsMessage> take_receiver() { return std::move(*std::exchange(rx_, std::nullopt)); }

 private:
  Sessions sessions_;
  std::string session_id_;
  std::optional<QueueSender<WsMessage>::Identity> mine_;
  std::optional<QueueReceiver<WsMessage>> rx_;
};

asio::awaitable<void> handle_session_socket(std::shared_ptr<WsStream> ws,
                                            std::shared_ptr<SessionAttachment> attachment,
                                            std::string session_id, AppState state) {
  auto writer = session_socket_writer(ws, attachment->take_receiver());
  auto reader = session_socket_reader(ws, session_id, state.sessions);
  co_await serve_until_either_ends(std::move(ws), std::move(writer), std::move(reader));
}

asio::awaitable<void> session_socket_reader(std::shared_ptr<WsStream> ws, std::string session_id,
                                            Sessions sessions) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, go_on);
    if (ec) {
      co_return;
    }
    std::shared_ptr<TerminalInput> input;
    {
      std::lock_guard lock(sessions->mutex);
      auto it = sessions->map.find(session_id);
      if (it != sessions->map.end()) {
        input = it->second.input_tx;
      }
    }
    // The push writes to the terminal at once: outside the lock, which every session shares.
    if (input) {
      input->push(beast::buffers_to_string(buffer.data()));
    }
  }
}

asio::awaitable<void> session_socket_writer(std::shared_ptr<WsStream> ws,
                                            QueueReceiver<WsMessage> rx) {
  co_await write_queued(std::move(ws), std::move(rx));
}

}  // namespace trovik::server
