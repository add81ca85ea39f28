#pragma once

// The road of one terminal session as the dashboard page walks it: the main socket and
// its "opened" message, POST "/session", the session socket, POST ".../start" and the
// finish message. Every step reports its failure as a text; nothing throws.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace trovik::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<beast::tcp_stream>;

struct Failure {
  std::string text;
};

template <class T>
using Result = std::variant<T, Failure>;

template <class T>
bool failed(const Result<T>& result) {
  return std::holds_alternative<Failure>(result);
}

inline const std::string& failure_text(const auto& result) {
  return std::get<Failure>(result).text;
}

// Where the server listens and the secret it wants; the addresses are resolved once.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string secret;
  tcp::resolver::results_type endpoints;
};

asio::awaitable<Result<Target>> resolve_target(std::string host, std::uint16_t port,
                                               std::string secret);

// A WebSocket on `path` that offers the secret as its only subprotocol.
asio::awaitable<Result<std::unique_ptr<Ws>>> open_socket(const Target& target,
                                                         std::string_view path);

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// POST with a JSON body and the secret as the whole authorization header.
asio::awaitable<Result<HttpAnswer>> post_json(const Target& target, std::string_view path,
                                              std::string_view body);

// One frame of a session socket.
struct Frame {
  enum class Kind { Binary, Text, Closed } kind;
  std::string_view data;  // valid until the next read into the same buffer
};

asio::awaitable<Result<Frame>> read_frame(Ws& ws, beast::flat_buffer& buffer);

// The page's control channel: learns the client id from "opened", then watches for the
// finish messages of the runs started in its sessions.
class MainSocket : public std::enable_shared_from_this<MainSocket> {
 public:
  static asio::awaitable<Result<std::shared_ptr<MainSocket>>> open(const Target& target);

  const std::string& client_id() const { return client_id_; }

  // The run's success flag once "finish:{session_id}" has arrived, or a failure after
  // `timeout` or when the socket ends first.
  asio::awaitable<Result<bool>> wait_finish(const std::string& session_id,
                                            std::chrono::steady_clock::duration timeout);

  void close();

 private:
  explicit MainSocket(std::unique_ptr<Ws> ws);
  asio::awaitable<void> read_loop();

  std::unique_ptr<Ws> ws_;
  std::string client_id_;
  std::map<std::string, bool> finished_;
  bool ended_ = false;
  asio::steady_timer changed_;  // cancelled whenever a message arrives, to wake waiters
};

// A session of the main socket's client with its session socket attached.
struct Session {
  std::string id;
  std::unique_ptr<Ws> ws;
};

asio::awaitable<Result<Session>> open_session(const Target& target, const MainSocket& main);

// POST "/terminal/{id}/start": the login shell in the session's terminal.
asio::awaitable<Result<bool>> start_terminal(const Target& target, const std::string& session_id);

// Types `text` into the session's terminal as one text frame.
asio::awaitable<Result<bool>> type_text(Ws& ws, std::string_view text);

}  // namespace trovik::bench
