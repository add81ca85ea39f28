#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace trovik::shell::testing {

// Long enough never to cut off a healthy run; only there so a fault fails instead of hanging.
inline constexpr auto kGuard = std::chrono::seconds(20);

struct Event {
  std::string name;
  nlohmann::json payload;
};

// An application handle with a real runtime (two worker threads) and real blocking
// threads, that records exits and events.
class FakeApp : public AppHandle {
 public:
  FakeApp() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) {
      workers_.emplace_back([this] { io_.run(); });
    }
  }
  ~FakeApp() override {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      t.join();
    }
    // Blocking work may still emit, which takes the lock: join outside it.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(blocking_);
      }
      if (threads.empty()) {
        break;
      }
      for (auto& t : threads) {
        t.join();
      }
    }
  }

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
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() const override { return cache_dir; }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    blocking_.emplace_back(std::move(work));
  }

  bool on_worker() const {
    for (const auto& t : workers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        return true;
      }
    }
    return false;
  }

  std::optional<int> exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  // Waits until `count` events have been emitted under `name`; returns them all.
  std::vector<nlohmann::json> wait_events(const std::string& name, std::size_t count) {
    std::unique_lock lock(mutex_);
    std::vector<nlohmann::json> found;
    changed_.wait_for(lock, kGuard, [&] {
      found.clear();
      for (const auto& e : events_) {
        if (e.name == name) {
          found.push_back(e.payload);
        }
      }
      return found.size() >= count;
    });
    return found;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<std::filesystem::path> cache_dir;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> blocking_;
  std::optional<int> exit_code_;
  std::vector<Event> events_;
};

// Teardowns that a worker handed to a thread of their own. They are joined when the
// tests are over, before the process ends: a connection torn down while the process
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
    for (auto& t : threads) {
      t.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};
// Registered before the tests run, so that its TearDown comes after them.
inline Teardowns& teardowns = Teardowns::instance();

// A fake application whose last owner may be one of its own workers (a connection that
// emits while the test lets go): it is then torn down from another thread, since a
// worker cannot join itself.
inline std::shared_ptr<FakeApp> make_app() {
  return std::shared_ptr<FakeApp>(new FakeApp, [](FakeApp* app) {
    if (app->on_worker()) {
      teardowns.start([app] { delete app; });
    } else {
      delete app;
    }
  });
}

struct Answer {
  bool resolved = false;
  nlohmann::json value;  // the resolved value or the rejection
};

class FakeResponder : public InvokeResponder {
 public:
  void resolve(nlohmann::json value) override { settle(true, std::move(value)); }
  void reject(nlohmann::json error) override { settle(false, std::move(error)); }

  // The answer; a call left unanswered fails the test instead of hanging it.
  Answer wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kGuard, [&] { return answer_.has_value(); })) {
      return {false, "test: no answer"};
    }
    return *answer_;
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }

 private:
  void settle(bool resolved, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    if (answer_) {
      answer_ = Answer{false, "test: answered twice"};
    } else {
      answer_ = Answer{resolved, std::move(value)};
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Answer> answer_;
};

// Makes a call of `command` with `args`, for the window "main".
inline std::pair<InvokeCall, std::shared_ptr<FakeResponder>> make_call(std::string command,
                                                                       nlohmann::json args) {
  auto responder = std::make_shared<FakeResponder>();
  InvokeCall call{std::move(command), std::move(args), "main", "main", responder};
  return {std::move(call), responder};
}

// A unique scratch directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trovik-plugins-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace trovik::shell::testing
