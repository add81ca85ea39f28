#include "server/event_loops.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/log.hpp"

namespace trovik::server {
namespace {

namespace asio = boost::asio;

// As many as the runtime's workers by default.
unsigned loop_count() {
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

class EventLoops {
 public:
  EventLoops() {
    for (unsigned i = 0; i < loop_count(); ++i) {
      // One thread per loop, as the hint tells the loop: work that its own thread queues
      // then waits for that thread instead of waking another.
      loops_.push_back(std::make_unique<asio::io_context>(1));
      std::thread([loop = loops_.back().get()] {
        auto work = asio::make_work_guard(*loop);
        for (;;) {
          try {
            loop->run();
            return;
          } catch (...) {
            log_failure("event loop: task", std::current_exception());
          }
        }
      }).detach();
    }
  }

  asio::any_io_executor next() { return loops_[next_++ % loops_.size()]->get_executor(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::atomic<unsigned> next_{0};
};

}  // namespace

asio::any_io_executor next_event_loop() {
  // Kept for the process's life (see the header), so never destroyed.
  static EventLoops* loops = new EventLoops();
  return loops->next();
}

}  // namespace trovik::server
