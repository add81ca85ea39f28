#pragma once

// An unbounded first-in first-out queue with any number of senders and one receiver.
// A push never waits, so any thread or task can feed a socket's writer. The queue closes when the
// last sender is gone; the receiver still gets what was queued before it sees the end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trovik::server {

// How much of what a queue holds an item counts for (the bytes of a frame, say), so that
// a sender can see how far behind the receiver is; nothing unless a type says otherwise.
template <class T>
struct QueueWeight {
  static std::size_t of(const T&) { return 0; }
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

namespace detail {

// Wakes a receiver suspended in receive(). A channel rather than a stored handler: its
// waiting operation belongs to the io_context, which destroys it at shutdown, so a task
// that waits forever cannot keep itself (and what it holds) alive in a cycle.
using QueueSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct QueueCore {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t weight = 0;  // of the items queued
  std::size_t senders = 0;
  bool receiving = true;                // false once the receiver is closed or destroyed
  std::unique_ptr<QueueSignal> signal;  // made by the first asynchronous receive
  // Set when a wait on the signal was abandoned by the io_context's shutdown; the channel
  // must not be sent to after that (it still believes a waiter is there).
  bool signal_abandoned = false;

  QueueSignal* live_signal() const { return signal_abandoned ? nullptr : signal.get(); }
  std::condition_variable ready;

  bool receivable() const { return !items.empty() || senders == 0 || !receiving; }

  // Called with the lock held.
  T pop_front() {
    T item = std::move(items.front());
    items.pop_front();
    weight -= QueueWeight<T>::of(item);
    return item;
  }

  // Called without the lock held, with the signal read under it. At most one wake-up is
  // kept (capacity 1); the receiver looks at the queue again after each.
  void wake(QueueSignal* taken) {
    ready.notify_all();
    if (taken != nullptr) {
      taken->try_send(boost::system::error_code{});
    }
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : core_(other.core_) { add_sender(); }
  QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // False, with the item dropped, when the receiver is gone or closed.
  bool push(T item) const { return push_weighed(std::move(item)).has_value(); }

  // As push; the weight of what waits for the receiver, this item included, when it took
  // the item.
  std::optional<std::size_t> push_weighed(T item) const {
    detail::QueueSignal* taken = nullptr;
    std::size_t weight = 0;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiving) {
        return std::nullopt;
      }
      core_->weight += QueueWeight<T>::of(item);
      core_->items.push_back(std::move(item));
      weight = core_->weight;
      taken = core_->live_signal();
    }
    core_->wake(taken);
    return weight;
  }

  bool same_queue(const QueueSender& other) const { return core_ == other.core_; }

  // The weight of what waits for the receiver now; 0 once it has gone.
  std::size_t queued_weight() const {
    std::lock_guard lock(core_->mutex);
    return core_->weight;
  }

  // Names this sender's queue without counting as a sender, so a holder can later ask
  // "is that sender still one of mine?" without keeping the queue open.
  class Identity {
   public:
    bool is(const QueueSender& sender) const { return core_ == sender.core_; }

   private:
    friend class QueueSender;
    explicit Identity(std::shared_ptr<const void> core) : core_(std::move(core)) {}
    std::shared_ptr<const void> core_;
  };
  Identity identity() const { return Identity(core_); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
    add_sender();
  }

  void add_sender() {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }

  void release() {
    if (!core_) {
      return;
    }
    // Only the last sender's going changes what the receiver can receive.
    bool last = false;
    detail::QueueSignal* taken = nullptr;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
      taken = core_->live_signal();
    }
    if (last) {
      core_->wake(taken);
    }
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is drained, or after
  // close(). Only one receive may wait at a time (there is one receiver).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      detail::QueueSignal* signal = nullptr;
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiving) {
          co_return std::nullopt;
        }
        if (!core_->items.empty()) {
          co_return core_->pop_front();
        }
        if (core_->senders == 0) {
          co_return std::nullopt;
        }
        if (!core_->signal) {
          core_->signal = std::make_unique<detail::QueueSignal>(executor, 1);
        }
        signal = core_->signal.get();
      }
      // A push between the look above and this wait has left its wake-up in the channel.
      WaitGuard guard{core_.get()};
      co_await signal->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      guard.resumed = true;
    }
  }

  std::optional<T> receive_blocking() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return core_->receivable(); });
    if (!core_->receiving || core_->items.empty()) {
      return std::nullopt;
    }
    return core_->pop_front();
  }

  // Refuses further pushes and drops what is queued.
  void close() {
    if (!core_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiving = false;
      core_->weight = 0;
      dropped.swap(core_->items);
    }
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  // Notes a wait that ends without resuming: its coroutine is being destroyed.
  struct WaitGuard {
    detail::QueueCore<T>* core;
    bool resumed = false;
    ~WaitGuard() {
      if (!resumed) {
        std::lock_guard lock(core->mutex);
        core->signal_abandoned = true;
      }
    }
  };

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace trovik::server
