#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace trovik::shell {

// The asynchronous runtime: one io_context run by a few worker threads, plus a way to
// run blocking work off those workers. Handlers that throw are caught at the boundary,
// so one failing task never takes a worker down.
class Runtime {
 public:
  explicit Runtime(unsigned worker_count);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();

  // Stops the workers and waits for them; pending handlers are dropped.
  void stop();

  // Runs `work` on a detached thread of its own; an exception it throws is reported on
  // standard error and goes no further.
  static void spawn_blocking(std::function<void()> work);

  // The number of workers for this machine: between two and four.
  static unsigned default_worker_count();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace trovik::shell
