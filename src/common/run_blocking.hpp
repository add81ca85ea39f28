#pragma once

// Awaiting blocking work from a coroutine of the asynchronous runtime.
//
// A step that can wait (a child process, a signature check over a whole file, an unpack)
// must not hold one of the runtime's few workers: the local server shares them, and a
// held worker is a server that answers late or not at all. run_blocking hands the step to
// the blocking pool and suspends the coroutine; the coroutine resumes on its own executor
// with the step's result, so whatever it does next (emitting events, answering the page)
// happens in the same order as if the step had run inline.
//
// An exception that escapes the step is rethrown in the coroutine. The coroutine holds no
// lock across the await, and the step must not touch what the coroutine may change while
// it waits: give it copies.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pool.hpp"

namespace trovik {

// T must be default-constructible and movable. Not a coroutine itself, so no coroutine
// frame holds the initiation.
template <class T>
boost::asio::awaitable<T> run_blocking(BlockingPool& pool, std::function<T()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     void(std::exception_ptr, T)>(
      [&pool](auto handler, std::function<T()> work) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pool.spawn_blocking([executor, work = std::move(work), shared] {
          std::exception_ptr failure;
          T result{};
          try {
            result = work();
          } catch (...) {
            failure = std::current_exception();
          }
          boost::asio::post(executor, [shared, failure, result = std::move(result)]() mutable {
            std::move (*shared)(failure, std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace trovik
