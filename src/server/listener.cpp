/*
 * Caps how many connections are held and opens the localhost listener. A slot and its table share
 * one state object: the slot's owner switches it between waiting and serving, and admission reads
 * it to pick a connection to end. The wait time and the ending mark are guarded by the table's
 * mutex. The close callback is confined to the connection's executor instead, so ending a
 * connection is posted there and checked again before it happens.
 */
#include "server/listener.hpp"

#include "common/asio_sockets.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace trovik::server {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ConnectionSlot::State {
  asio::any_io_executor executor;
  // Since when the connection waits for a request head; nothing while it serves.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  // Chosen to make room; its close is on its way to the connection's executor.
  bool ending = false;
  // Set and called on the connection's executor only.
  std::function<void()> close;
};

// Gives up the place held so far before taking the other's; a plain member-wise move would drop
// the pointers but leave the old state in the table, still counted against the capacity.
ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  release();
}

void ConnectionSlot::release() {
  if (!table_) {
    return;
  }
  // Emptied first, so an end already posted for this connection finds nothing to call.
  state_->close = nullptr;
  {
    std::lock_guard lock(table_->mutex_);
    std::erase(table_->slots_, state_);
  }
  table_.reset();
  state_.reset();
}

void ConnectionSlot::waiting(std::function<void()> close) {
  if (!table_) {
    return;
  }
  state_->close = std::move(close);
  std::lock_guard lock(table_->mutex_);
  state_->waiting_since = std::chrono::steady_clock::now();
}

void ConnectionSlot::serving() {
  if (!table_) {
    return;
  }
  state_->close = nullptr;
  std::lock_guard lock(table_->mutex_);
  state_->waiting_since.reset();
}

std::optional<ConnectionSlot> ConnectionTable::admit(const asio::any_io_executor& executor) {
  auto state = std::make_shared<ConnectionSlot::State>();
  state->executor = executor;
  state->waiting_since = std::chrono::steady_clock::now();
  std::shared_ptr<ConnectionSlot::State> to_end;
  {
    std::lock_guard lock(mutex_);
    // Slots already chosen to end do not count, so the list can briefly outgrow the capacity: with
    // capacity 2 and both waiting, a third is admitted while the older one is still closing.
    auto held =
        std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot->ending; });
    if (static_cast<std::size_t>(held) >= capacity_) {
      for (const auto& slot : slots_) {
        if (!slot->ending && slot->waiting_since &&
            (!to_end || *slot->waiting_since < *to_end->waiting_since)) {
          to_end = slot;
        }
      }
      // Also reached with a capacity of 0, which refuses every connection.
      if (!to_end) {
        return std::nullopt;
      }
      to_end->ending = true;
    }
    slots_.push_back(state);
  }
  if (to_end) {
    end_on_its_executor(to_end);
  }
  return ConnectionSlot(shared_from_this(), std::move(state));
}

void ConnectionTable::end_on_its_executor(const std::shared_ptr<ConnectionSlot::State>& state) {
  asio::post(state->executor, [self = shared_from_this(), state] {
    bool end = false;
    {
      std::lock_guard lock(self->mutex_);
      end = state->waiting_since.has_value() && state->close;
      // A connection that began serving meanwhile (or has not begun at all) stays, and
      // counts again.
      state->ending = end;
    }
    // Called outside the lock, because a close that leads to the slot's release would lock the
    // same non-recursive mutex again.
    if (end) {
      state->close();
    }
  });
}

std::string socket_error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? text::os_error_text(ec.value())
                                                           : ec.message();
}

asio::awaitable<std::variant<tcp::acceptor, std::string>> bind_localhost(std::uint16_t port) {
  constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  // The resolver does its blocking lookup on a thread of its own.
  tcp::resolver resolver(executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve("localhost", std::to_string(port), use_nothrow);
  if (resolve_error) {
    co_return socket_error_text(resolve_error);
  }
  std::string failure = "could not resolve to any address";
  for (const auto& entry : results) {
    // A fresh acceptor for each address, so a failed attempt leaves no half-opened socket to the
    // next one.
    tcp::acceptor acceptor(executor);
    auto ec = posix::listen_cloexec(acceptor, entry.endpoint());
    if (!ec) {
      co_return std::move(acceptor);
    }
    failure = socket_error_text(ec);
  }
  co_return failure;
}

}  // namespace trovik::server
