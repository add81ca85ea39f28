#pragma once

// The application handle of the unit tests, and responders that record the answers of a
// page call.
//
// FakeApp stands in for the shell's handle without windows. It records the exit requests
// and the events it is asked for and ignores scripts for windows. Its directories are
// data_dir and cache_dir, none unless the test sets them. Blocking work gets a real thread
// each; every one has been joined when the handle goes.
//
// Its runtime is real, in one of two forms:
// - worker threads of its own (one unless Options say more), started with the first use,
//   so that a test that never needs the runtime keeps a single thread and may fork;
//   run() runs a task there and waits for its result;
// - no thread (Options{.workers = 0}): run() and drain() run the runtime on the calling
//   thread until it has nothing left to do, so that whatever a task set going has ended
//   too when they return.
// Either way a task that does not finish within GUARD fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace trovik::testing {

inline constexpr const char* APP_IDENTIFIER = "com.ostravent.trovik-desktop";

// Long enough never to cut off a healthy run; only there so a fault fails instead of hanging.
inline constexpr auto GUARD = std::chrono::seconds(60);

class FakeApp : public shell::AppHandle {
 public:
  struct Options {
    int workers = 1;  // threads of the runtime; 0: the calling thread runs it
  };
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  FakeApp() : FakeApp(Options{}) {}
  explicit FakeApp(Options options) : options_(options) {
    if (options_.workers > 0) {
      work_.emplace(io_.get_executor());
    }
  }
  ~FakeApp() override {
    // The runtime still runs while blocking work ends, so that what it hands back lands;
    // blocking work may emit, which takes the lock, so it is joined outside it.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(blocking_);
      }
      if (threads.empty()) {
        break;
      }
      for (auto& thread : threads) {
        thread.join();
      }
    }
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      worker.join();
    }
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    changed_.notify_all();
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    changed_.notify_all();
  }
  void eval_in_window(const std::string&, const std::string&) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  std::optional<std::filesystem::path> app_cache_dir() const override { return cache_dir; }
  boost::asio::any_io_executor executor() override {
    std::call_once(started_, [this] {
      for (int i = 0; i < options_.workers; ++i) {
        workers_.emplace_back([this] { io_.run(); });
      }
    });
    return io_.get_executor();
  }
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    blocking_.emplace_back(std::move(work));
  }

  // Runs the task on the runtime and answers its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
    if (options_.workers == 0) {
      drain();
    }
    if (result.wait_for(GUARD) != std::future_status::ready) {
      throw std::runtime_error("task did not finish");
    }
    return result.get();
  }

  // Runs `task` to its end while `beside` runs on the same runtime: on a runtime of one
  // thread (or none), a step of the task that held the thread would keep `beside` from
  // running until it ended.
  template <class T>
  T run_beside(boost::asio::awaitable<T> task, boost::asio::awaitable<void> beside) {
    boost::asio::co_spawn(executor(), std::move(beside), boost::asio::detached);
    return run(std::move(task));
  }

  // With no thread of its own: runs the runtime until it has nothing left to do.
  void drain() {
    io_.restart();
    io_.run_for(GUARD);
  }

  // Whether the caller is one of the runtime's threads.
  bool on_worker() const {
    for (const auto& worker : workers_) {
      if (worker.get_id() == std::this_thread::get_id()) {
        return true;
      }
    }
    return false;
  }

  // The last exit request, if any.
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until `count` events named `name` have come; answers the payloads of all of them.
  std::vector<nlohmann::json> wait_events(const std::string& name, std::size_t count) {
    std::unique_lock lock(mutex_);
    std::vector<nlohmann::json> found;
    changed_.wait_for(lock, GUARD, [&] {
      found.clear();
      for (const auto& event : events_) {
        if (event.name == name) {
          found.push_back(event.payload);
        }
      }
      return found.size() >= count;
    });
    return found;
  }

  // What app_data_dir() and app_cache_dir() answer; set them before the code under test runs.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;

 private:
  const Options options_;
  boost::asio::io_context io_;
  // Keeps the threads of the runtime waiting for work; without threads, run() and drain()
  // end when the work does.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::once_flag started_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> blocking_;
  std::optional<int> exit_code_;
  std::vector<Event> events_;
};

// Teardowns that a runtime thread handed to a thread of their own. They are joined when
// the tests are over, before the process ends: a connection torn down while the process
// exits would race with the libraries' own clean-up at exit.
class Teardowns : public ::testing::Environment {
 public:
  static Teardowns& instance() {
    static Teardowns* const teardowns = [] {
      auto* created = new Teardowns;
      ::testing::AddGlobalTestEnvironment(created);  // gtest owns it from here
      return created;
    }();
    return *teardowns;
  }
  void start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  void TearDown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};
// Registered before the tests run, so that its TearDown comes after them.
inline Teardowns& teardowns = Teardowns::instance();

// A shared handle, as the code under test takes it. Its last owner may be one of its own
// runtime threads (a connection that emits while the test lets go); it is then torn down
// from another thread, since a thread cannot join itself.
inline std::shared_ptr<FakeApp> make_app(FakeApp::Options options = {}) {
  return std::shared_ptr<FakeApp>(new FakeApp(options), [](FakeApp* app) {
    if (app->on_worker()) {
      teardowns.start([app] { delete app; });
    } else {
      delete app;
    }
  });
}

struct Answer {
  bool resolved = false;
  nlohmann::json value;  // the resolved value or the rejection's error value
};

// Records the one answer of a page call; a second answer spoils it.
class FakeResponder : public shell::InvokeResponder {
 public:
  void resolve(nlohmann::json value) override { settle(true, std::move(value)); }
  void reject(nlohmann::json error) override { settle(false, std::move(error)); }

  // The answer; a call left unanswered within GUARD is the rejection "test: no answer".
  Answer wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, GUARD, [&] { return answer_.has_value(); })) {
      return {false, "test: no answer"};
    }
    return *answer_;
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }

 private:
  void settle(bool resolved, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    answer_ = answer_ ? Answer{false, "test: answered twice"} : Answer{resolved, std::move(value)};
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Answer> answer_;
};

// Records every answer of a page call, in order, for a test that counts them.
class RecordingResponder : public shell::InvokeResponder {
 public:
  void resolve(nlohmann::json value) override { answers.push_back({true, std::move(value)}); }
  void reject(nlohmann::json error) override { answers.push_back({false, std::move(error)}); }
  std::vector<std::pair<bool, nlohmann::json>> answers;
};

// A page call of `command` with `args` from the window "main", and its responder.
inline std::pair<shell::InvokeCall, std::shared_ptr<FakeResponder>> make_call(
    std::string command, nlohmann::json args = nlohmann::json::object()) {
  auto responder = std::make_shared<FakeResponder>();
  shell::InvokeCall call{std::move(command), std::move(args), "main", "main", responder};
  return {std::move(call), responder};
}

}  // namespace trovik::testing
