#pragma once

// Test doubles of the shell's interfaces and small fixtures for tests of the program's
// own modules: an application handle whose directories follow the real rule, a
// responder that records the answer, temporary directories and environment overrides.

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"
#include "shell/paths.hpp"

namespace trovik::testing {

inline constexpr const char* APP_IDENTIFIER = "com.ostravent.trovik-desktop";

// An application handle without windows. Its asynchronous runtime is one worker thread
// of its own; blocking work gets a thread each, joined when the handle goes; events, scripts and
// exit requests are recorded.
class FakeAppHandle : public shell::AppHandle {
 public:
  FakeAppHandle() : work_(io_.get_executor()) {}
  ~FakeAppHandle() override {
    work_.reset();
    if (runner_.joinable()) {
      runner_.join();
    }
    std::lock_guard lock(mutex_);
    for (auto& thread : blocking_) {
      thread.join();
    }
  }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  void eval_in_window(const std::string& label, const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(label, script);
  }
  std::optional<std::filesystem::path> app_data_dir() const override {
    auto dir = shell::user_data_dir();
    return dir ? std::optional(*dir / APP_IDENTIFIER) : std::nullopt;
  }
  std::optional<std::filesystem::path> app_cache_dir() const override {
    auto dir = shell::user_cache_dir();
    return dir ? std::optional(*dir / APP_IDENTIFIER) : std::nullopt;
  }
  // The worker starts with the first use, so that a test that never needs the runtime
  // keeps a single thread (and may fork).
  boost::asio::any_io_executor executor() override {
    std::call_once(started_, [this] { runner_ = std::thread([this] { io_.run(); }); });
    return io_.get_executor();
  }
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    blocking_.emplace_back(std::move(work));
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::once_flag started_;
  std::thread runner_;
  mutable std::mutex mutex_;
  std::vector<std::thread> blocking_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<int> exit_codes_;
};

// Records the one answer of a page call; wait() returns once it has come.
class FakeResponder : public shell::InvokeResponder {
 public:
  struct Answer {
    bool resolved = false;
    nlohmann::json value;  // the resolved value or the rejection's error value
  };

  void resolve(nlohmann::json value) override { answer(true, std::move(value)); }
  void reject(nlohmann::json error) override { answer(false, std::move(error)); }

  // The answer, or nothing when none came within the (generous) guard against hangs.
  std::optional<Answer> wait(std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [this] { return !answers_.empty(); });
    return answers_.empty() ? std::nullopt : std::optional(answers_.front());
  }
  std::size_t answer_count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  void answer(bool resolved, nlohmann::json value) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back({resolved, std::move(value)});
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// A page call from window "main" with its responder.
inline std::pair<shell::InvokeCall, std::shared_ptr<FakeResponder>> make_call(
    std::string command, nlohmann::json args = nlohmann::json::object()) {
  auto responder = std::make_shared<FakeResponder>();
  shell::InvokeCall call{std::move(command), std::move(args), "main", "main", responder};
  return {std::move(call), responder};
}

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("trovik-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) {
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    // Permissions a test took away would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      old_ = old;
    }
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// The user id that run_in_child takes when the tests run as root, so that permission
// checks apply.
inline constexpr uid_t UNPRIVILEGED_ID = 65534;

// Runs `body` in a forked copy of this process and returns the text it produced, for
// tests that change what a process cannot take back (resource limits, user id). With
// `unprivileged`, a root process first becomes UNPRIVILEGED_ID. Call it while the test
// process has a single thread.
template <class Body>
std::string run_in_child(Body body, bool unprivileged = false) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "pipe failed";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED_ID) != 0 ||
         ::setuid(UNPRIVILEGED_ID) != 0)) {
      ::_exit(2);
    }
    const std::string result = body();
    const char* data = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], data, left);
      if (n <= 0) {
        ::_exit(3);
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(status);
  }
  return result;
}

}  // namespace trovik::testing
