/*
 * Checks the order, the end and the refusals of a queue whose senders and receiver live on
 * different threads. Unless the receiver closes it, the queue ends once every sender is gone and
 * the queued items are taken, so the tests move senders into short-lived locals to drop them at a
 * chosen moment. Receiving is covered both as a blocking call and as a coroutine, the latter
 * through drain_async().
 */
#include "server/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace trovik::server {
namespace {

namespace asio = boost::asio;

// Receives everything until the end on a pool thread, as a socket writer does.
std::vector<int> drain_async(asio::thread_pool& pool, QueueReceiver<int> receiver) {
  // co_spawn keeps the lambda, and the receiver captured in it, alive until the coroutine has
  // finished.
  auto done = asio::co_spawn(
      asio::make_strand(pool),
      [rx = std::move(receiver)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto item = co_await rx.receive()) {
          got.push_back(*item);
        }
        co_return got;
      },
      asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return done.get();
}

TEST(Queue, DeliversInOrderAndEndsOnlyWhenLastSenderGoesAndDrained) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_queue<int>();
  auto copy = tx;
  EXPECT_TRUE(tx.same_queue(copy));
  EXPECT_FALSE(tx.same_queue(make_queue<int>().first));
  tx.push(1);
  copy.push(2);
  { auto gone = std::move(tx); }
  // One sender left: a receiver started now waits for it rather than ending.
  std::thread late([c = std::move(copy)]() mutable {
    // The pause lets the receiver take 1 and 2 and start waiting; the expected result is the same
    // if it has not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.push(3);
    auto last = std::move(c);
  });
  EXPECT_EQ(drain_async(pool, std::move(rx)), (std::vector<int>{1, 2, 3}));
  late.join();
}

TEST(Queue, PushFailsOnceReceiverIsGoneOrClosed) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_TRUE(tx.push(1));
  rx.close();
  EXPECT_FALSE(tx.push(2));
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);  // close drops what was queued

  auto [tx2, rx2] = make_queue<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.push(1));
}

TEST(Queue, BlockingReceiveWaitsForPushAndForEnd) {
  auto [tx, rx] = make_queue<std::string>();
  std::thread producer([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.push("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto last = std::move(t);
  });
  EXPECT_EQ(rx.receive_blocking(), "a");
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  producer.join();
}

TEST(Queue, ManySendersOnManyThreadsLoseNothing) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_queue<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([t = tx, p] {
      for (int i = 0; i < 1000; ++i) {
        // The value names its sender: item 5 of producer 2 is 2005, which v / 1000 and v % 1000
        // split back into 2 and 5.
        t.push(p * 1000 + i);
      }
    });
  }
  { auto gone = std::move(tx); }
  auto got = drain_async(pool, std::move(rx));
  for (auto& t : producers) {
    t.join();
  }
  ASSERT_EQ(got.size(), 4000u);
  // Each sender's items keep their own order.
  std::vector<int> last(4, -1);
  for (int v : got) {
    // Starting from -1 lets item 0 pass. The strict comparison also rules out duplicates, so
    // together with the total of 4000 it shows that each producer's 1000 items all arrived.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

}  // namespace
}  // namespace trovik::server
