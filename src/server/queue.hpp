#pragma once

// An unbounded first-in first-out queue with any number of senders and one receiver.
// A push never waits, so a blocking thread (the terminal runner) and a coroutine can
// both feed a socket's writer. The queue closes when the last sender is gone; the
// receiver still gets what was queued before it sees the end.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trovik::server {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

namespace detail {

template <class T>
struct QueueCore {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiving = true;  // false once the receiver is closed or destroyed
  // Resumes a receiver suspended in receive(); set only while it waits.
  std::function<void()> waker;
  std::condition_variable ready;

  bool receivable() const { return !items.empty() || senders == 0 || !receiving; }

  // Called without the lock held; wakes whichever kind of receiver is waiting.
  void wake(std::function<void()> taken) {
    ready.notify_all();
    if (taken) {
      taken();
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
  bool push(T item) const {
    std::function<void()> taken;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiving) {
        return false;
      }
      core_->items.push_back(std::move(item));
      taken = std::exchange(core_->waker, nullptr);
    }
    core_->wake(std::move(taken));
    return true;
  }

  bool same_queue(const QueueSender& other) const { return core_ == other.core_; }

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
    std::function<void()> taken;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) {
        taken = std::exchange(core_->waker, nullptr);
      }
    }
    core_->wake(std::move(taken));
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
    for (;;) {
      if (auto item = try_take()) {
        co_return item;
      }
      if (finished()) {
        co_return std::nullopt;
      }
      co_await wait_until_receivable();
    }
  }

  std::optional<T> receive_blocking() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return core_->receivable(); });
    if (!core_->receiving || core_->items.empty()) {
      return std::nullopt;
    }
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  // The next item if one is queued now; never waits.
  std::optional<T> try_receive() { return try_take(); }

  // Refuses further pushes and drops what is queued.
  void close() {
    if (!core_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiving = false;
      dropped.swap(core_->items);
      core_->waker = nullptr;
    }
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> try_take() {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiving || core_->items.empty()) {
      return std::nullopt;
    }
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  bool finished() {
    std::lock_guard lock(core_->mutex);
    return !core_->receiving || (core_->items.empty() && core_->senders == 0);
  }

  // Completes on the awaiting coroutine's executor once an item, the end or a close is
  // there. The check and the registration of the waker happen under one lock, so a push
  // between the receiver's last look and its suspension is not missed.
  auto wait_until_receivable() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [core = core_](auto handler) {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto resume = [shared] {
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(executor, std::move(*shared));
          };
          {
            std::lock_guard lock(core->mutex);
            if (!core->receivable()) {
              core->waker = std::move(resume);
              return;
            }
          }
          resume();
        },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace trovik::server
