#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "common/blocking_pool.hpp"

namespace trovik::shell {

// The application handle: how the rest of the program reaches the shell. Every call
// may be made from any thread; calls that touch windows are posted to the main
// thread and never block the caller. No GTK or WebKit type appears here, so code that
// takes a handle can be tested with a fake one.
class AppHandle : public BlockingPool {
 public:
  virtual ~AppHandle() = default;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // Sends the event to every web view's page listeners; a failed delivery is ignored.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

  // Evaluates `script` in the page of the window labelled `label`, without waiting for
  // a result; nothing happens when no such window exists or the evaluation fails.
  virtual void eval_in_window(const std::string& label, const std::string& script) = 0;

  // The application's per-user directories (the user's data or cache directory joined
  // with the identifier), computed anew from the environment on every call; empty when
  // the user has no such directory.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_cache_dir() const = 0;

  // The asynchronous runtime (a few worker threads).
  virtual boost::asio::any_io_executor executor() = 0;

  // Runs blocking work on a thread of its own, off the runtime's workers.
  void spawn_blocking(std::function<void()> work) override = 0;
};

}  // namespace trovik::shell
