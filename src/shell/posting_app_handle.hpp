#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"

namespace trovik::shell {

class App;
class Runtime;

// Shared between the app and everything posted to the main thread on its behalf: a
// posted task finds the app through it, or finds nothing once the app is gone. The app
// sets `app` when it is made and clears it first thing when it goes.
struct RunningApp {
  App* app = nullptr;
};

// The application handle for every other thread: each call that touches the app is
// posted to the main thread, where it finds the app (if it still runs) and acts there;
// the directories and the runtime are answered on the calling thread.
class PostingAppHandle final : public AppHandle {
 public:
  PostingAppHandle(std::weak_ptr<RunningApp> running, std::shared_ptr<Runtime> runtime,
                   std::string identifier);

  void exit(int code) override;
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void eval_in_window(const std::string& label, const std::string& script) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> app_cache_dir() const override;
  boost::asio::any_io_executor executor() override;
  void spawn_blocking(std::function<void()> work) override;

 private:
  template <class F>
  void on_main(F action);

  std::weak_ptr<RunningApp> running_;
  std::shared_ptr<Runtime> runtime_;
  std::string identifier_;
};

}  // namespace trovik::shell
