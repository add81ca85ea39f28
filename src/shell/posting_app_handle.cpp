/*
 * Turns calls that touch the app into closures posted to the main thread, each holding its own
 * copies of the arguments, so the caller's strings may die before it runs. No result comes back: a
 * label without a window or an app already gone ends in silence.
 */
#include "shell/posting_app_handle.hpp"

#include <utility>

#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/paths.hpp"
#include "shell/runtime.hpp"

namespace trovik::shell {

PostingAppHandle::PostingAppHandle(std::weak_ptr<RunningApp> running,
                                   std::shared_ptr<Runtime> runtime, std::string identifier)
    : running_(std::move(running)),
      runtime_(std::move(runtime)),
      identifier_(std::move(identifier)) {}

template <class F>
void PostingAppHandle::on_main(F action) {
  // Captures the weak pointer and not `this`, so the closure stays valid when the handle dies
  // first.
  post_to_main([running = running_, action = std::move(action)] {
    // The lock can succeed after the app is gone, because others may still hold the state; then
    // `app` is null.
    if (auto state = running.lock(); state && state->app != nullptr) {
      action(*state->app);
    }
  });
}

void PostingAppHandle::exit(int code) {
  on_main([code](App& app) { app.exit(code); });
}

void PostingAppHandle::emit(const std::string& event, const nlohmann::json& payload) {
  on_main([event, payload](App& app) { app.emit(event, payload); });
}

void PostingAppHandle::eval_in_window(const std::string& label, const std::string& script) {
  on_main([label, script](App& app) {
    if (Window* window = app.window(label)) {
      window->eval(script);
    }
  });
}

std::optional<std::filesystem::path> PostingAppHandle::app_data_dir() const {
  return shell::app_data_dir(identifier_);
}

std::optional<std::filesystem::path> PostingAppHandle::app_cache_dir() const {
  return shell::app_cache_dir(identifier_);
}

boost::asio::any_io_executor PostingAppHandle::executor() {
  return runtime_->executor();
}

void PostingAppHandle::spawn_blocking(std::function<void()> work) {
  Runtime::spawn_blocking(std::move(work));
}

}  // namespace trovik::shell
