#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace trovik::shell {

using SetupHook = std::function<std::optional<std::string>(App&)>;

// How a run of the shell ended.
struct RunResult {
  enum class Kind { Exited, ShellFailed, SetupFailed };
  Kind kind = Kind::Exited;
  int exit_code = 0;  // for Exited
  std::string error;  // for the failures
};

// Configures the shell and runs it: plugins in order, the set-up hook, the menu-event
// listener and the program's command handler.
class Builder {
 public:
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_menu_event(MenuHandler handler);
  Builder& invoke_handler(CommandHandler handler);

  // Starts GTK, the runtime and the plugins, calls the set-up hook once the event loop
  // is ready, and runs the loop on this (the main) thread until the application exits.
  RunResult run(AppConfig config);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  MenuHandler menu_handler_;
  CommandHandler handler_;
};

}  // namespace trovik::shell
