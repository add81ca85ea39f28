#pragma once

// The server's listening socket and the connections it holds at once.
//
// Every descriptor here is close-on-exec from its creation (common/asio_sockets.hpp), so
// no child of the program inherits the listener or a connection.
//
// The server holds at most ServerLimits::max_connections connections. When one more
// arrives at that number, the held connection that has waited longest for a request head
// is closed to make room: it is idle, or trickling its head. When every held connection
// is serving (a request in progress, or an upgraded socket), the new one is closed at
// once instead. So clients that hang on to connections without finishing a request
// cannot take every descriptor of the process, and a client that sends its request is
// served meanwhile. A request head has one deadline for the whole of it, however slowly
// its bytes arrive.
//
// Lock rule: the table's mutex is held only to admit, mark or remove a slot; a connection
// is closed on its own executor, never under the mutex.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trovik::server {

struct ServerLimits {
  // Far more than a browser opens to one server (its sockets, and a few HTTP connections
  // at a time), and well under the usual 1,024 descriptors a process may hold, which the
  // rest of the program shares.
  std::size_t max_connections = 512;
  // For the whole head of one request, from the moment the server waits for it: a client
  // on this machine sends a head in milliseconds. An idle keep-alive connection is closed
  // after this time too, and the browser opens a new one when it needs it.
  std::chrono::steady_clock::duration request_head_timeout = std::chrono::seconds(30);
};

class ConnectionTable;

// One held connection's place in its table, given up when this goes. Used on the
// connection's own executor.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) noexcept;
  ~ConnectionSlot();

  // Waiting for a request head, from now: the table may end the connection to make room,
  // and then calls `close` on the connection's executor.
  void waiting(std::function<void()> close);
  // Serving: the table never ends the connection while it is so.
  void serving();

  struct State;

 private:
  friend class ConnectionTable;
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<State> state)
      : table_(std::move(table)), state_(std::move(state)) {}
  void release();

  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<State> state_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

  // A place for a new connection that runs on `executor`, waiting for its first request;
  // nothing when it must be refused because every held connection is serving.
  std::optional<ConnectionSlot> admit(const boost::asio::any_io_executor& executor);

 private:
  friend class ConnectionSlot;
  void end_on_its_executor(const std::shared_ptr<ConnectionSlot::State>& state);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ConnectionSlot::State>> slots_;
};

// An error as the server's log lines show it: for the system's errors, its description
// and " (os error N)".
std::string socket_error_text(const boost::system::error_code& ec);

// Binds a listener on "localhost:{port}": the resolver's addresses in its order, the first
// that binds. The text of the last failure otherwise ("could not resolve to any address"
// for an empty list).
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::acceptor, std::string>> bind_localhost(
    std::uint16_t port);

}  // namespace trovik::server
