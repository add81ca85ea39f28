#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace trovik::testing {

// An application handle that records the events it is asked to send. The test thread
// runs the asynchronous runtime; blocking work goes to a small pool.
class FakeApp : public shell::AppHandle {
 public:
  void exit(int) override {}
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  void eval_in_window(const std::string&, const std::string&) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() const override { return std::nullopt; }
  boost::asio::any_io_executor executor() override { return runtime_.get_executor(); }
  void spawn_blocking(std::function<void()> work) override {
    boost::asio::post(pool_, std::move(work));
  }

  // Runs the coroutine to its end on the test thread and answers its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(runtime_, std::move(task), boost::asio::use_future);
    runtime_.restart();
    runtime_.run();
    return result.get();
  }

  // Runs `task` to its end while `beside` runs on the same one-thread runtime: a step of
  // the task that held the thread would keep `beside` from running until it ended.
  template <class T>
  T run_beside(boost::asio::awaitable<T> task, boost::asio::awaitable<void> beside) {
    boost::asio::co_spawn(runtime_, std::move(beside), boost::asio::detached);
    return run(std::move(task));
  }

  // Runs the runtime until it has nothing left to do.
  void drain() {
    runtime_.restart();
    runtime_.run();
  }

  // The events in a form that reads well in a failing test: "progress 2 Detecting
  // platform...", "output <line>", "done true"; other events as name and JSON.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == "install://progress") {
        out.push_back("progress " + payload.at("percent").dump() + " " +
                      payload.at("stage").get<std::string>());
      } else if (name == "install://output") {
        out.push_back("output " + payload.at("line").get<std::string>());
      } else if (name == "install://done") {
        out.push_back("done " + payload.at("success").dump());
      } else {
        out.push_back(name + " " + payload.dump());
      }
    }
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::json>> raw_events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  boost::asio::io_context runtime_;
  boost::asio::thread_pool pool_{2};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Creates the file `release` once `started` exists, looking every few milliseconds from
// the runtime it runs on, for at most 30 s.
inline boost::asio::awaitable<void> release_when(std::filesystem::path started,
                                                 std::filesystem::path release) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::ofstream{release};
}

}  // namespace trovik::testing
