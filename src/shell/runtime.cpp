/*
 * Keeps one io_context running on its worker threads until stop() ends it; the work guard keeps
 * run() from returning while there is nothing to do. Blocking work bypasses the workers and
 * stop(), so nothing here waits for it.
 */
#include "shell/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace trovik::shell {

namespace {

void report_task_failure(const char* where, const char* what) {
  std::fprintf(stderr, "%s: task failed: %s\n", where, what);
}

}  // namespace

Runtime::Runtime(unsigned worker_count) : guard_(boost::asio::make_work_guard(io_)) {
  worker_count = std::max(1U, worker_count);
  workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          // A normal return ends the worker; after an exception run() may be called again as it
          // is, so the loop resumes with the remaining handlers.
          io_.run();
          return;
        } catch (const std::exception& e) {
          report_task_failure("runtime", e.what());
        } catch (...) {
          report_task_failure("runtime", "unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
}

boost::asio::any_io_executor Runtime::executor() {
  return io_.get_executor();
}

// Must not run on a worker, which cannot join itself; a second call finds no workers and does
// nothing more.
void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
}

void Runtime::spawn_blocking(std::function<void()> work) {
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      report_task_failure("blocking work", e.what());
    } catch (...) {
      report_task_failure("blocking work", "unknown exception");
    }
  }).detach();
}

unsigned Runtime::default_worker_count() {
  // An unknown count of 0 gives 2, and 16 gives 4.
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

}  // namespace trovik::shell
