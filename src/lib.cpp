/*
 * Brings the desktop program up and runs its event loop to the end. run draws one secret and a
 * port, registers plugins and hooks, builds the manifest and hands control to the shell, whose
 * set-up hook is setup_app. That hook gives the secret and port both to the main window's start
 * script and to the local server, so that the two agree. The main window stays hidden behind the
 * splash window until on_main_page_load swaps them. Set-up errors travel as text up to run, while
 * stop_start_up ends the process from wherever it is called.
 */
#include "lib.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/page_commands.hpp"
#include "manifest/assets.hpp"
#include "manifest/manifest.hpp"
#include "server/app_handle.hpp"
#include "server/mod.hpp"
#include "settings.hpp"
#include "shell/builder.hpp"
#include "shell/bundle_type.hpp"
#include "shell/plugins/registry.hpp"
#include "shell/plugins/updater_plugin.hpp"
#include "startup.hpp"
#include "trovik/build_config.hpp"

namespace trovik {

namespace {

constexpr std::size_t MANIFEST_THREAD_STACK = 8 * 1024 * 1024;

// Ends the process at once: other threads may be running, so no destructor runs.
[[noreturn]] void end_process(int code) {
  // _Exit need not flush the stdio buffers, so pending output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void stop_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

// The server asks only for exit; this hands that to the shell's handle.
class ServerAppHandle final : public server::AppHandle {
 public:
  explicit ServerAppHandle(std::shared_ptr<shell::AppHandle> shell) : shell_(std::move(shell)) {}
  void exit(int code) override { shell_->exit(code); }

 private:
  // Shared, so the shell's handle lives at least as long as this object.
  std::shared_ptr<shell::AppHandle> shell_;
};

// Lives in build_manifest's frame and reaches the thread by address. After the join, `result`
// holds a manifest or a Failure, or it is empty and `failure` says what was thrown.
struct ManifestJob {
  const manifest::AssetTable* assets;
  std::optional<Result<manifest::AppManifest>> result;
  std::string failure;
};

// Thread entry point. An exception leaving it would end the process through std::terminate, so
// each standard one is turned into its text and others into a fixed one.
void* build_manifest_on_thread(void* data) {
  auto* job = static_cast<ManifestJob*>(data);
  try {
    job->result.emplace(manifest::build_app_manifest(*job->assets));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the manifest on a thread of its own with an 8 MiB stack and waits for it.
manifest::AppManifest build_manifest(const manifest::AssetTable& assets) {
  ManifestJob job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, MANIFEST_THREAD_STACK);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, build_manifest_on_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, hence strerror(error).
  if (error != 0) {
    stop_start_up(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_setname_np(thread, "manifest-build");
  // The join orders the thread's writes before the reads below and keeps `job` in place until the
  // thread is done with it.
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "%s\n", job.result ? job.result->error().c_str() : job.failure.c_str());
    stop_start_up("building the application manifest failed during its creation");
  }
  return std::move(*job.result).value();
}

// The result points into `app_manifest`: the capabilities by address, the asset lookup by a
// captured reference. The manifest must therefore outlive the shell's use of the configuration;
// run keeps it in a local across builder.run.
shell::AppConfig shell_config(const manifest::AppManifest& app_manifest) {
  shell::AppConfig config;
  config.info = {app_manifest.package.name, app_manifest.config.version,
                 app_manifest.config.identifier,
                 shell::bundle_type_of(build::PACKAGE_FORMAT, build::INSTALLED_EXECUTABLE)};
  config.capabilities = &app_manifest.capabilities;
  config.lookup_asset = [&assets = app_manifest.assets](std::string_view path) {
    return assets.lookup(path);
  };
  const auto& icon = app_manifest.default_window_icon;
  config.window_icon = shell::WindowIconData{icon.rgba, icon.width, icon.height};
  for (auto script : app_manifest.page_api_scripts) {
    config.page_api_scripts.emplace_back(script);
  }
  return config;
}

}  // namespace

std::string init_script(std::string_view secret, std::uint16_t server_port) {
  std::string script = "window.__IS_DESKTOP__=true;window.__DESKTOP_WS_SECRET__='";
  script += secret;
  script += "';window.__DESKTOP_WS_URL__='ws://localhost:";
  script += std::to_string(server_port);
  script += "';";
  return script;
}

std::vector<std::string> page_global_origins() {
  return {std::string(build::DASHBOARD_URL), std::string(build::STAGING_DASHBOARD_URL),
          "http://localhost:3000"};
}

void on_main_page_load(shell::Window& window, const shell::PageLoadEvent& event) {
  // Events of another kind are ignored, so the main window does not appear before its page has
  // loaded.
  if (event.kind != shell::PageLoadEvent::Kind::Finished) {
    return;
  }
  window.show();
  window.set_focus();
  // Later loads come through here too, when the splash window may be gone already.
  if (shell::Window* splash = window.app().window("splashscreen")) {
    splash->close();
  }
}

// The coroutine's own shared_ptr keeps the handle alive through the wait. Nothing cancels the
// timer when the main page loads; the evaluation then simply finds no splash window.
boost::asio::awaitable<void> splash_timeout_task(std::shared_ptr<shell::AppHandle> app) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(SPLASH_TIMEOUT);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The lookup happens on the main thread: no splash window, no evaluation.
  app->eval_in_window("splashscreen", std::string(LOAD_ERROR_SCRIPT));
}

// The ids "undo" and "redo" are the ones handle_menu_event compares against, so a change must be
// made in both places.
shell::MenuSpec edit_menu() {
  using Item = shell::MenuItemSpec;
  shell::SubmenuSpec edit{
      "Edit",
      true,
      {Item::custom("undo", "Undo", "CmdOrCtrl+Z"),
       Item::custom("redo", "Redo", "CmdOrCtrl+Shift+Z"), Item::separator(),
       Item::predefined(Item::Kind::Cut), Item::predefined(Item::Kind::Copy),
       Item::predefined(Item::Kind::Paste), Item::predefined(Item::Kind::SelectAll)}};
  return shell::MenuSpec{{std::move(edit)}};
}

void handle_menu_event(shell::App& app, const shell::MenuEvent& event) {
  std::string_view script;
  if (event.id == "undo") {
    script = UNDO_SCRIPT;
  } else if (event.id == "redo") {
    script = REDO_SCRIPT;
  } else {
    return;
  }
  // Reached only with a script chosen; an unknown id has returned above.
  app.eval_in_all_webviews(std::string(script));
}

std::optional<std::string> setup_app(shell::App& app, std::string script_secret,
                                     std::string server_secret, std::uint16_t server_port) {
  if (auto error = app.set_menu(edit_menu())) {
    return error;
  }

  shell::WindowOptions splash;
  splash.label = "splashscreen";
  splash.url = shell::WebviewUrl::app("splashscreen.html");
  splash.title = "Trovik";
  splash.width = 1440;
  splash.height = 900;
  splash.min_size = {{800, 600}};
  splash.center = true;
  splash.visible = true;
  if (auto error = app.create_window(std::move(splash))) {
    return error;
  }

  std::string script = init_script(script_secret, server_port);

  auto handle = app.handle();
  // Detached: set-up goes on without waiting for the timer.
  boost::asio::co_spawn(handle->executor(), splash_timeout_task(handle), boost::asio::detached);

  // Checked before the staging setting is read. A missing path ends the process here instead of
  // returning an error to run.
  if (!settings_path(*handle)) {
    stop_start_up("no app data dir");
  }
  // Either address must have its origin in page_global_origins, or the main page would load
  // without the globals that init_script sets.
  const bool staging = get_staging_mode(*handle);
  std::string dashboard(staging ? build::STAGING_DASHBOARD_URL : build::DASHBOARD_URL);

  shell::WindowOptions main_window;
  main_window.label = "main";
  main_window.url = shell::WebviewUrl::external(std::move(dashboard));
  main_window.title = "Trovik";
  main_window.width = 1440;
  main_window.height = 900;
  main_window.min_size = {{800, 600}};
  // on_main_page_load shows it once the page has finished loading; until then the splash window is
  // what the user sees.
  main_window.visible = false;
  // Only documents of the granted dashboard origins get the secret.
  main_window.init_scripts.push_back({std::move(script), page_global_origins()});
  main_window.on_page_load = on_main_page_load;
  if (auto error = app.create_window(std::move(main_window))) {
    return error;
  }

  // Comes last, so a window or menu error above returns before the server is spawned. It gets the
  // same port that was written into the page's script.
  boost::asio::co_spawn(handle->executor(),
                        server::start(std::make_shared<ServerAppHandle>(handle), server_port,
                                      std::move(server_secret)),
                        boost::asio::detached);
  return std::nullopt;
}

void run() {
  std::string secret = draw_secret();
  std::optional<std::uint16_t> port = choose_server_port();
  if (!port) {
    stop_start_up("no free port available in desktop candidate set");
  }
  // Two copies of one value: one ends up in the page's script, the other with the server.
  std::string script_secret = secret;
  std::string server_secret = secret;

  shell::Builder builder;
  // Plugins register here, in the order updater, process, oauth, opener, websocket, http.
  builder.plugin(std::make_shared<shell::UpdaterPlugin>());
  for (auto& plugin : shell::builtin_plugins()) {
    builder.plugin(std::move(plugin));
  }
  // The lambda is mutable because it moves both secrets out when called, so it can serve one call
  // only. The port is copied out of the optional, which was checked above.
  builder.setup([script_secret = std::move(script_secret), server_secret = std::move(server_secret),
                 server_port = *port](shell::App& app) mutable {
    return setup_app(app, std::move(script_secret), std::move(server_secret), server_port);
  });
  builder.on_menu_event(handle_menu_event);
  builder.invoke_handler(commands::dispatch_command);

  manifest::AssetTable assets = manifest::AssetTable::embedded();
  // Built before the shell runs, so a failure here ends the process before set-up opens a window.
  manifest::AppManifest app_manifest = build_manifest(assets);

  shell::RunResult result = builder.run(shell_config(app_manifest));
  // The two failure cases need no break, since stop_start_up does not return.
  switch (result.kind) {
    case shell::RunResult::Kind::SetupFailed:
      stop_start_up("error while setting up the application in its set-up hook: " + result.error);
    case shell::RunResult::Kind::ShellFailed:
      stop_start_up("error while running the application: " + result.error);
    case shell::RunResult::Kind::Exited:
      break;
  }
  secret.clear();
  // A non-zero code ends the process here without running destructors; zero returns to the caller
  // normally.
  if (result.exit_code != 0) {
    end_process(result.exit_code);
  }
}

}  // namespace trovik
