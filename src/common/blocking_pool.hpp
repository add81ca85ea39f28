#pragma once

#include <functional>

namespace trovik {

// Where work that can wait (a network transfer, a big file, a child process) runs: a
// thread of its own, off the asynchronous runtime's few workers, so that the runtime
// always answers. The application handle is one; libraries below the shell take this
// instead of the whole handle.
class BlockingPool {
 public:
  virtual ~BlockingPool() = default;

  // Runs the work on a thread of its own; returns without waiting for it.
  virtual void spawn_blocking(std::function<void()> work) = 0;
};

}  // namespace trovik
