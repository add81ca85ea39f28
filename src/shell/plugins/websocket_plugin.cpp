/*
 * Gives the page WebSocket connections through two commands, connect and send. connect checks its
 * arguments, takes an id and starts a Session on a strand of its own, which opens the connection,
 * enters itself in the shared State, answers with the id and then reads until the stream ends.
 * send checks the message, finds the session by id and queues the message there; a single writer
 * sends the queue in order and settles each message's responder. Incoming frames reach the page as
 * events named after the connection, and a Close event comes last, after the session has left
 * State.
 */
#include "shell/plugins/websocket_plugin.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/asio_sockets.hpp"
#include "common/text.hpp"
#include "shell/plugins/header_pairs.hpp"

namespace trovik::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Set once in open after name resolution, so connecting to all the addresses and the TLS handshake
// share these 30 seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

struct Target {
  bool tls = false;
  std::string host;  // for the resolver and the certificate check
  std::string port;
  std::string host_header;  // as the Host field carries it
  std::string path;         // path and query
};

std::variant<Target, std::string> parse_target(const std::string& text) {
  const auto url = boost::urls::parse_uri(text);
  if (!url) {
    return "invalid URL " + text + ": " + url.error().message();
  }
  Target target;
  if (url->scheme() == "wss") {
    target.tls = true;
  } else if (url->scheme() != "ws") {
    return "unsupported URL scheme " + std::string(url->scheme()) + " (expected ws or wss)";
  }
  if (url->host_type() == boost::urls::host_type::ipv6) {
    target.host = url->host_ipv6_address().to_string();
  } else {
    target.host = url->host();
  }
  if (target.host.empty()) {
    return "invalid URL " + text + ": no host";
  }
  target.port = url->has_port() ? std::string(url->port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(url->encoded_host_and_port());
  target.path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) {
    target.path += "?" + std::string(url->encoded_query());
  }
  return target;
}

// The name becomes part of the event name, so only 1 to 64 simple characters pass. The loop
// variable is unsigned because isalnum is undefined for negative values.
bool is_channel(std::string_view text) {
  if (text.empty() || text.size() > 64) {
    return false;
  }
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// The unsigned loop variable makes byte 0xFF the number 255 and not -1; "Hi" becomes [72, 105].
nlohmann::json byte_list(std::string_view bytes) {
  nlohmann::json list = nlohmann::json::array();
  for (unsigned char c : bytes) {
    list.push_back(c);
  }
  return list;
}

// The reverse of byte_list. One element that is not an integer from 0 to 255 rejects the whole
// list; 3.0 is refused too, since it is no integer in JSON terms.
std::optional<std::string> bytes_of(const nlohmann::json& list) {
  if (!list.is_array()) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(list.size());
  for (const auto& value : list) {
    if (!value.is_number_integer() || value < 0 || value > 255) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(value.get<int>()));
  }
  return bytes;
}

// One message waiting to be written. close is used for Close only and data for the other kinds.
// read_message leaves responder empty; invoke must set it before the message is queued, because
// write_all uses it without a check.
struct Outgoing {
  enum class Kind { Text, Binary, Ping, Pong, Close } kind = Kind::Text;
  std::string data;
  websocket::close_reason close;
  std::shared_ptr<InvokeResponder> responder;
};

std::variant<Outgoing, std::string> read_message(const nlohmann::json& args) {
  const auto bad = [](const std::string& reason) {
    return invalid_args_text("send", "message", reason);
  };
  const auto message = args.find("message");
  if (message == args.end() || !message->is_object() || !message->contains("type") ||
      !(*message)["type"].is_string()) {
    return bad("expected {type, data}");
  }
  const auto type = (*message)["type"].get<std::string>();
  // Missing data and a null are treated alike from here on.
  const auto data = message->contains("data") ? (*message)["data"] : nlohmann::json();
  Outgoing out;
  if (type == "Text") {
    if (!data.is_string()) {
      return bad("a Text message carries a text");
    }
    out.data = data.get<std::string>();
    return out;
  }
  if (type == "Binary" || type == "Ping" || type == "Pong") {
    // Ping and Pong may come without data and are then empty. For Binary a null goes to bytes_of,
    // which refuses it.
    const auto bytes =
        data.is_null() && type != "Binary" ? std::optional<std::string>("") : bytes_of(data);
    if (!bytes) {
      return bad("a " + type + " message carries a list of bytes");
    }
    // Control frames carry at most 125 bytes, and the ping_data built in write_all has just that
    // fixed capacity.
    if (type != "Binary" && bytes->size() > websocket::ping_data::static_capacity) {
      return bad("a " + type + " message carries at most 125 bytes");
    }
    out.kind = type == "Binary" ? Outgoing::Kind::Binary
                                : (type == "Ping" ? Outgoing::Kind::Ping : Outgoing::Kind::Pong);
    out.data = *bytes;
    return out;
  }
  if (type == "Close") {
    out.kind = Outgoing::Kind::Close;
    // The default for a Close without data: code 1000 and an empty reason.
    out.close = websocket::close_code::normal;
    if (data.is_object()) {
      const auto code = data.find("code");
      const auto reason = data.find("reason");
      // The upper bound also keeps the code within 16 bits, so the conversion to uint16_t below
      // loses nothing.
      if (code == data.end() || !code->is_number_integer() || *code < 0 || *code > 4999 ||
          (reason != data.end() && !reason->is_string())) {
        return bad("a Close message carries {code, reason}");
      }
      const std::string text = reason == data.end() ? "" : reason->get<std::string>();
      // The two bytes of the code share the 125 bytes of a control frame with the reason, which
      // leaves 123.
      if (text.size() > websocket::reason_string::static_capacity) {
        return bad("a close reason has at most 123 bytes");
      }
      out.close = websocket::close_reason(
          static_cast<websocket::close_code>(code->get<std::uint16_t>()), text);
    } else if (!data.is_null()) {
      return bad("a Close message carries {code, reason}");
    }
    return out;
  }
  return bad("unknown message type " + type);
}

// One open connection as the plugin sees it.
class Link {
 public:
  virtual ~Link() = default;
  // Plain and TLS sessions are different template instances; this call lets the map and invoke
  // treat them alike. It returns before anything is written, and the outcome goes to the message's
  // responder.
  virtual void send(Outgoing message) = 0;
};

}  // namespace

struct WebSocketPlugin::State {
  // Certificates are checked against the system's store, and verify_peer makes the handshake fail
  // when that check does. The host name is checked for each connection in Session::open.
  State() {
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  // Called by a session whose reading has ended. Its coroutine still holds a reference, so the
  // erase does not destroy the session while the mutex is held.
  void forget(std::uint32_t id) {
    std::lock_guard lock(mutex);
    links.erase(id);
  }

  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Guards next_id and links, which commands and sessions may use from different threads.
  std::mutex mutex;
  // An id is taken before the connection opens, so a failed connect leaves a gap in the numbers.
  std::uint32_t next_id = 1;
  // Holds only open connections. Each session holds this State in turn, and forget breaks that
  // cycle.
  std::unordered_map<std::uint32_t, std::shared_ptr<Link>> links;
};

namespace {

// A connection: its reader and its writer run on one strand, so the stream is never
// used by two threads at once and the events leave in the order the frames came.
template <class Ws>
class Session : public Link, public std::enable_shared_from_this<Session<Ws>> {
 public:
  // Chosen at compile time because a plain stream has no TLS layer on which the handshake code in
  // open could be built.
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

  // The stream arguments start with the strand, followed by the TLS context for a TLS session.
  // Building ws_ on the strand is what makes its executor serialise the session's work.
  template <class... StreamArgs>
  Session(std::shared_ptr<WebSocketPlugin::State> state, std::shared_ptr<AppHandle> app,
          std::uint32_t id, std::string event, StreamArgs&&... stream_args)
      : state_(std::move(state)),
        app_(std::move(app)),
        id_(id),
        event_(std::move(event)),
        ws_(std::forward<StreamArgs>(stream_args)...) {}

  // The session must already be owned by a shared_ptr, or shared_from_this throws; so this cannot
  // be part of the constructor.
  void start(Target target, HeaderList headers, std::shared_ptr<InvokeResponder> responder) {
    asio::co_spawn(
        ws_.get_executor(),
        run(this->shared_from_this(), std::move(target), std::move(headers), std::move(responder)),
        asio::detached);
  }

  // May be called from any thread: the post moves the work to the strand, so queue_ and writing_
  // need no lock. The stream allows one write at a time, so a new writer starts only when none is
  // running; otherwise the running one picks the message up.
  void send(Outgoing message) override {
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), message = std::move(message)]() mutable {
                 self->queue_.push_back(std::move(message));
                 if (!self->writing_) {
                   self->writing_ = true;
                   asio::co_spawn(self->ws_.get_executor(), self->write_all(self), asio::detached);
                 }
               });
  }

 private:
  // The self parameter lives in the coroutine's frame and keeps the session alive while it opens
  // and reads. If opening fails, the command is rejected, the session never enters links and no
  // Close event is sent.
  asio::awaitable<void> run(std::shared_ptr<Session> self, Target target, HeaderList headers,
                            std::shared_ptr<InvokeResponder> responder) {
    if (auto error = co_await open(target, std::move(headers))) {
      responder->reject(*error);
      co_return;
    }
    {
      // Entered before the id is answered, so that a page which sends as soon as it has the id
      // finds the connection.
      std::lock_guard lock(state_->mutex);
      state_->links.emplace(id_, self);
    }
    responder->resolve(id_);
    co_await read_all();
  }

  // Resolves, connects, does the TLS handshake if needed and then the WebSocket handshake. Returns
  // the text of the first step that failed, or nothing once the connection is open.
  asio::awaitable<std::optional<std::string>> open(const Target& target, HeaderList headers) {
    const auto failed = [](const beast::error_code& ec) { return std::optional(ec.message()); };
    beast::error_code ec;
    tcp::resolver resolver(ws_.get_executor());
    const auto endpoints = co_await resolver.async_resolve(
        target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return failed(ec);
    }
    auto& socket = beast::get_lowest_layer(ws_);
    socket.expires_after(kConnectTimeout);
    // The resolver's addresses in order, each on a close-on-exec socket of its own.
    ec = asio::error::host_not_found;
    // host_not_found remains only if the resolver gave no addresses. Otherwise ec ends up clear at
    // the first address that connects, or with the error of the last one tried.
    for (const auto& entry : endpoints) {
      ec = posix::open_cloexec(socket.socket(), entry.endpoint().protocol());
      if (!ec) {
        co_await socket.async_connect(entry.endpoint(),
                                      asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        break;
      }
    }
    if (ec) {
      co_return failed(ec);
    }
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      // Sends the host name with the handshake, so that a server with several names can pick the
      // matching certificate; it must be set before the handshake.
      SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
      // The trust check alone would accept a valid certificate issued for another host; this
      // compares the name as well.
      tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
      co_await tls.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return failed(ec);
      }
    }
    // From here the WebSocket stream keeps its own timeouts. The 30-second deadline left on the
    // socket would otherwise cut the open connection.
    socket.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The stream keeps this callback, so it holds its own copy of the headers. set replaces a
    // field of the same name, so the last of two equal names wins.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) {
        request.set(name, value);
      }
    }));
    // The bare this is enough because ws_ is a member and keeps the callback no longer than the
    // session lives; a shared_ptr here would keep the session alive for ever. Close frames are
    // left out since read_all reports the end.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::close) {
        emit({{"type", kind == websocket::frame_type::ping ? "Ping" : "Pong"},
              {"data", byte_list(payload)}});
      }
    });
    co_await ws_.async_handshake(target.host_header, target.path,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return failed(ec);
    }
    co_return std::nullopt;
  }

  // Each pass reads one whole message into a fresh buffer. An orderly close also arrives as an
  // error, so every ending leaves the loop the same way and produces one Close event.
  asio::awaitable<void> read_all() {
    beast::error_code ec;
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      const auto bytes = beast::buffers_to_string(buffer.data());
      if (ws_.got_text()) {
        emit({{"type", "Text"}, {"data", text::utf8_lossy(bytes)}});
      } else {
        emit({{"type", "Binary"}, {"data", byte_list(bytes)}});
      }
    }
    // Removed before the Close event goes out, so a page that sends in reply to that event is told
    // there is no such connection.
    state_->forget(id_);
    const auto& reason = ws_.reason();
    // After the page's own close the closing handshake may have taken the peer's close
    // frame instead of this read; the stream keeps it either way.
    if (reason.code != websocket::close_code::none) {
      emit({{"type", "Close"},
            {"data",
             {{"code", static_cast<std::uint16_t>(reason.code)},
              {"reason",
               text::utf8_lossy(std::string(reason.reason.data(), reason.reason.size()))}}}});
    } else {
      // The peer gave no close code, for instance because the connection dropped, so the page gets
      // null instead of a code and reason.
      emit({{"type", "Close"}, {"data", nullptr}});
    }
  }

  // The only place that writes messages from the page. A failed write rejects its own message and
  // the loop goes on, so each message still queued is tried and answered in turn.
  asio::awaitable<void> write_all(std::shared_ptr<Session> self) {
    while (!queue_.empty()) {
      // Moved into the coroutine's frame so that the bytes stay valid during the write while send
      // adds to the queue.
      Outgoing message = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      switch (message.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary:
          // The setting stays on the stream until changed, so it is made for each message; false
          // means binary.
          ws_.text(message.kind == Outgoing::Kind::Text);
          co_await ws_.async_write(asio::buffer(message.data),
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Kind::Ping:
          co_await ws_.async_ping(websocket::ping_data(message.data.data(), message.data.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Kind::Pong:
          co_await ws_.async_pong(websocket::ping_data(message.data.data(), message.data.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Kind::Close:
          co_await ws_.async_close(message.close, asio::redirect_error(asio::use_awaitable, ec));
          break;
      }
      if (ec) {
        message.responder->reject(ec.message());
      } else {
        message.responder->resolve(nullptr);
      }
    }
    // Nothing suspends between the empty test and this line, and send's work runs on the same
    // strand, so no message can slip in unnoticed.
    writing_ = false;
    (void)self;
  }

  // Once the application has gone, the event is dropped.
  void emit(const nlohmann::json& payload) {
    if (auto app = app_.lock()) {
      app->emit(event_, payload);
    }
  }

  // Also keeps the TLS context alive; being declared before ws_, it is released after the stream.
  std::shared_ptr<WebSocketPlugin::State> state_;
  // Not owned: the runtime that runs this session belongs to the application.
  std::weak_ptr<AppHandle> app_;
  std::uint32_t id_;
  std::string event_;
  Ws ws_;
  // This and writing_ are touched on the strand only.
  std::deque<Outgoing> queue_;
  bool writing_ = false;
};

using PlainSession = Session<websocket::stream<beast::tcp_stream>>;
using TlsSession = Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace

WebSocketPlugin::WebSocketPlugin() : state_(std::make_shared<State>()) {}
WebSocketPlugin::~WebSocketPlugin() = default;

// Returns true for a command it knows, even when the arguments are rejected, and false for an
// unknown one. The answer goes through the responder; for a connection it comes later, from the
// session.
bool WebSocketPlugin::invoke(std::shared_ptr<AppHandle> app, std::string_view command,
                             InvokeCall& call, const manifest::UrlScope& /*scope*/) {
  const auto& args = call.args;
  if (command == "connect") {
    const auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      call.responder->reject(invalid_args_text("connect", "url", "expected a URL text"));
      return true;
    }
    auto headers = read_header_pairs(args);
    if (!headers) {
      call.responder->reject(invalid_args_text("connect", "headers", HEADER_PAIRS_EXPECTED));
      return true;
    }
    std::optional<std::string> channel;
    const auto named = args.find("channel");
    // A null channel counts as none given.
    if (named != args.end() && !named->is_null()) {
      if (!named->is_string() || !is_channel(named->get<std::string>())) {
        call.responder->reject(invalid_args_text("connect", "channel",
                                                 "expected up to 64 letters, digits, '-' or '_'"));
        return true;
      }
      channel = named->get<std::string>();
    }
    auto target = parse_target(url->get<std::string>());
    if (auto* error = std::get_if<std::string>(&target)) {
      call.responder->reject(*error);
      return true;
    }
    std::uint32_t id = 0;
    {
      // The lock covers just the counter. All arguments have been checked by now, so a malformed
      // call uses up no id.
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
    }
    const std::string event = "websocket://" + channel.value_or(std::to_string(id));
    auto strand = asio::make_strand(app->executor());
    auto& where = std::get<Target>(target);
    if (where.tls) {
      auto session = std::make_shared<TlsSession>(state_, app, id, event, strand, state_->tls);
      session->start(std::move(where), std::move(*headers), call.responder);
    } else {
      auto session = std::make_shared<PlainSession>(state_, app, id, event, strand);
      session->start(std::move(where), std::move(*headers), call.responder);
    }
    return true;
  }
  if (command == "send") {
    const auto id = args.find("id");
    // The upper bound keeps the conversion to 32 bits below exact: 4294967297 would otherwise turn
    // into id 1 and reach a different connection.
    if (id == args.end() || !id->is_number_integer() || *id < 0 || *id > UINT32_MAX) {
      call.responder->reject(invalid_args_text("send", "id", "expected a connection id"));
      return true;
    }
    auto message = read_message(args);
    if (auto* error = std::get_if<std::string>(&message)) {
      call.responder->reject(*error);
      return true;
    }
    // The copied pointer keeps the session alive after the lock is released, even if it ends and
    // is forgotten in between; the write then fails and rejects the message.
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(state_->mutex);
      const auto it = state_->links.find(id->get<std::uint32_t>());
      if (it != state_->links.end()) {
        link = it->second;
      }
    }
    // This covers ids never given out, connections still opening and those already closed.
    if (!link) {
      call.responder->reject("no WebSocket connection with id " + id->dump());
      return true;
    }
    auto& out = std::get<Outgoing>(message);
    out.responder = call.responder;
    link->send(std::move(out));
    return true;
  }
  return false;
}

}  // namespace trovik::shell
