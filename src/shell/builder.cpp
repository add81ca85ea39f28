/*
 * Gathers the plugins and hooks, then carries one run of the application from start to end. The
 * setters only store what they are given; run checks the display, starts the runtime, makes the
 * App, starts the plugins and enters the GTK loop. The set-up hook runs from inside that loop.
 * Afterwards the App is destroyed before the runtime is stopped.
 */
#include "shell/builder.hpp"

#include <exception>
#include <utility>

#include <gtk/gtk.h>

#include "shell/page_scripts.hpp"
#include "shell/paths.hpp"
#include "shell/runtime.hpp"
#include "shell/web_context.hpp"

namespace trovik::shell {

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_menu_event(MenuHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

namespace {

struct SetupState {
  App* app;
  SetupHook* hook;
  std::optional<std::string> error;
};

}  // namespace

RunResult Builder::run(AppConfig config) {
  auto failed = [](RunResult::Kind kind, std::string error) {
    return RunResult{kind, 101, std::move(error)};
  };
  if (config.capabilities == nullptr) {
    return failed(RunResult::Kind::ShellFailed, "no capability table");
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return failed(RunResult::Kind::ShellFailed, "cannot open a display (GTK failed to start)");
  }

  std::shared_ptr<Runtime> runtime;
  try {
    runtime = std::make_shared<Runtime>(Runtime::default_worker_count());
  } catch (const std::exception& e) {
    return failed(RunResult::Kind::ShellFailed,
                  std::string("cannot start the asynchronous runtime: ") + e.what());
  }

  RunResult result;
  {
    // The web data lives in the app's own per-user directories, not in ones that WebKit
    // would name after the executable.
    WebDataDirs web_dirs;
    // Both directories are derived from the identifier before the config is moved into the App
    // below.
    web_dirs.data_dir = app_data_dir(config.info.identifier);
    web_dirs.cache_dir = app_cache_dir(config.info.identifier);
    std::unique_ptr<App> app(new App(std::move(config), runtime, web_dirs, draw_bridge_key(),
                                     plugins_, handler_, menu_handler_));

    // Plugins start in the order they were added, after the App exists to supply their handle and
    // before the loop runs. The first error or exception ends the run, and later plugins are not
    // started.
    for (const auto& plugin : plugins_) {
      std::optional<std::string> error;
      try {
        error = plugin->start(app->handle());
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (error) {
        runtime->stop();
        return failed(RunResult::Kind::ShellFailed,
                      "plugin " + std::string(plugin->family()) + " failed to start: " + *error);
      }
    }

    // The idle callback gets a pointer to this local, which works because gtk_main runs in this
    // same stack frame.
    SetupState setup{app.get(), &setup_, std::nullopt};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* state = static_cast<SetupState*>(data);
          if (*state->hook) {
            try {
              state->error = (*state->hook)(*state->app);
            } catch (const std::exception& e) {
              state->error = e.what();
            }
          }
          if (state->error) {
            // Ends the loop; the stored error, not this code, makes the result a set-up failure.
            state->app->exit(101);
          }
          // Removes the source, so the hook runs once.
          return G_SOURCE_REMOVE;
        },
        &setup, nullptr);

    gtk_main();

    if (setup.error) {
      result = failed(RunResult::Kind::SetupFailed, *setup.error);
    } else {
      result = RunResult{RunResult::Kind::Exited, app->exit_code_, {}};
    }
    // Windows go first, while the runtime can still take their last posts.
    app.reset();
  }
  runtime->stop();
  return result;
}

}  // namespace trovik::shell
