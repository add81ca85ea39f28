/*
 * Waits on a loopback port for a browser's redirect and hands its URL to the page as an event.
 * `start` binds a Listener, enters it in the shared State under its port and only then lets it
 * accept; `cancel` takes it out and closes it. Once started, a listener does its accepting,
 * serving and closing on its own strand, so its members need no lock, while a mutex guards the map
 * that invoke and the strands both change. The map and the running tasks keep a listener alive; it
 * refers back to the app and the State only weakly, which avoids a cycle.
 */
#include "shell/plugins/oauth_plugin.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/asio_sockets.hpp"

namespace trovik::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One deadline covers the whole connection, since serve() sets it once, before reading the
// request, and does not renew it for the reply.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kMaxRequestBody = 64 * 1024;

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Trovik</title></head>"
    "<body><p>You can close this window and return to Trovik.</p></body></html>\n";

}  // namespace

struct OAuthPlugin::State {
  class Listener;
  // Compares the listener as well as the port, because a closed port can be bound again at once.
  // If listener A on 5000 closes and a new `start` enters B under 5000 before A gets here, A must
  // not remove B's entry.
  void forget(std::uint16_t port, const Listener* listener) {
    std::lock_guard lock(mutex);
    const auto it = listeners.find(port);
    if (it != listeners.end() && it->second.get() == listener) {
      listeners.erase(it);
    }
  }

  std::mutex mutex;
  std::map<std::uint16_t, std::shared_ptr<Listener>> listeners;
};

// One listener: accepts on a strand, serves every connection in a task of its own (a
// browser may open a connection it never uses), and hands over the first request.
class OAuthPlugin::State::Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::strand<asio::any_io_executor> strand, std::weak_ptr<AppHandle> app,
           std::weak_ptr<State> state)
      : strand_(strand), acceptor_(strand), app_(std::move(app)), state_(std::move(state)) {}

  // Binds 127.0.0.1 on the first free port of `ports` (any free port when empty).
  std::optional<std::string> bind(const std::vector<std::uint16_t>& ports) {
    // Port 0 asks the system to pick a free port, so an empty list still makes one attempt.
    const auto candidates = ports.empty() ? std::vector<std::uint16_t>{0} : ports;
    boost::system::error_code ec;
    for (const auto port : candidates) {
      ec = posix::listen_cloexec(acceptor_, tcp::endpoint(asio::ip::address_v4::loopback(), port));
      if (!ec) {
        // Reads the port back from the socket, since a request for port 0 ends up on some other
        // number, and that number is both the map key and the answer to the page.
        port_ = acceptor_.local_endpoint(ec).port();
        if (!ec) {
          return std::nullopt;
        }
      }
    }
    acceptor_.close();
    // With several candidates this is the error of the last one tried.
    return ec.message();
  }

  std::uint16_t port() const { return port_; }

  void start() { asio::co_spawn(strand_, accept_all(shared_from_this()), asio::detached); }

  // Answers `responder` once the port is closed.
  void close(std::shared_ptr<InvokeResponder> responder) {
    // The acceptor belongs to the strand, so closing it is posted there. The answer follows
    // finish(), so a page that has it can rely on the port being closed.
    asio::post(strand_, [self = shared_from_this(), responder = std::move(responder)] {
      self->finish();
      responder->resolve(nullptr);
    });
  }

 private:
  // The coroutine frame holds `self`, which keeps the listener alive while an accept is pending,
  // even after `cancel` has dropped the map's reference.
  asio::awaitable<void> accept_all(std::shared_ptr<Listener> self) {
    for (;;) {
      tcp::socket socket(strand_);
      // An error ends the loop, including the one a pending accept gets when finish() closes the
      // acceptor.
      if (co_await posix::accept_cloexec(acceptor_, socket)) {
        co_return;
      }
      asio::co_spawn(strand_, serve(self, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Listener> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(kRequestTimeout);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [read_error, read] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    // A connection that times out, sends malformed HTTP or exceeds the body limit is dropped
    // without a reply and does not use up the listener, which goes on waiting.
    if (read_error) {
      co_return;
    }
    const auto& request = parser.get();
    // There is no suspension between this test and finish(), so of several connections on the
    // strand only one can emit the event. Later ones just get the page.
    if (!finished_) {
      const auto host = request[http::field::host];
      const std::string url =
          "http://" + (host.empty() ? "127.0.0.1:" + std::to_string(port_) : std::string(host)) +
          std::string(request.target());
      finish();
      if (auto app = app_.lock()) {
        app->emit("oauth://url", url);
      }
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = kPage;
    response.prepare_payload();
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (!write_error) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    (void)self;
  }

  // On the strand: stop listening for good; connections in progress still get the page.
  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (auto state = state_.lock()) {
      state->forget(port_, this);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::weak_ptr<AppHandle> app_;
  std::weak_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool finished_ = false;
};

OAuthPlugin::OAuthPlugin() : state_(std::make_shared<State>()) {}
OAuthPlugin::~OAuthPlugin() = default;

bool OAuthPlugin::invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
                         const manifest::UrlScope& /*scope*/) {
  // Checks the range before converting, as 70000 would otherwise wrap to 4464. Zero passes and
  // means any free port to `start`.
  const auto read_port = [](const nlohmann::json& value) -> std::optional<std::uint16_t> {
    if (!value.is_number_integer() || value < 0 || value > 65535) {
      return std::nullopt;
    }
    return value.get<std::uint16_t>();
  };
  if (command == "start") {
    std::vector<std::uint16_t> ports;
    const auto given = call.args.find("ports");
    if (given != call.args.end() && !given->is_null()) {
      bool valid = given->is_array();
      // A value that is not a list is replaced by an empty one for the loop, and `valid` stays
      // false.
      for (const auto& value : valid ? *given : nlohmann::json::array()) {
        const auto port = read_port(value);
        valid = valid && port.has_value();
        if (port) {
          ports.push_back(*port);
        }
      }
      if (!valid) {
        call.responder->reject(invalid_args_text("start", "ports", "expected a list of ports"));
        return true;
      }
    }
    auto listener =
        std::make_shared<State::Listener>(asio::make_strand(app->executor()), app, state_);
    if (auto error = listener->bind(ports)) {
      call.responder->reject(*error);
      return true;
    }
    {
      // The entry must be in the map before start(): a request served earlier would call forget()
      // first, and the closed listener would then stay in the map.
      std::lock_guard lock(state_->mutex);
      state_->listeners[listener->port()] = listener;
    }
    listener->start();
    call.responder->resolve(listener->port());
    return true;
  }
  if (command == "cancel") {
    const auto given = call.args.find("port");
    const auto port = given == call.args.end() ? std::nullopt : read_port(*given);
    if (!port) {
      call.responder->reject(invalid_args_text("cancel", "port", "expected a port"));
      return true;
    }
    std::shared_ptr<State::Listener> listener;
    {
      // Taking the entry out under the lock lets just one of two concurrent cancels close the
      // listener; the other finds nothing and resolves at once.
      std::lock_guard lock(state_->mutex);
      const auto it = state_->listeners.find(*port);
      if (it != state_->listeners.end()) {
        listener = it->second;
        state_->listeners.erase(it);
      }
    }
    if (listener) {
      listener->close(call.responder);
    } else {
      call.responder->resolve(nullptr);
    }
    return true;
  }
  return false;
}

}  // namespace trovik::shell
