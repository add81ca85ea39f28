#include "server/pty_runner.hpp"

#include <pthread.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "common/tool_contract.hpp"
#include "server/event_loops.hpp"
#include "server/log.hpp"
#include "server/tool_paths.hpp"

namespace trovik::server {
namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_CHUNK = 4096;
constexpr pty::WindowSize INITIAL_SIZE{24, 80, 0, 0};
// How often a run that waits for its page looks again.
constexpr auto BACKLOG_POLL = std::chrono::milliseconds(5);

pty::Command child_command(const PtyRun& run) {
  pty::Command command;
  command.program = run.program;
  if (run.login_shell) {
    command.args.emplace_back("-l");
  }
  command.args.insert(command.args.end(), run.args.begin(), run.args.end());
  std::optional<std::string> home = valid_env("HOME");
  if (home) {
    command.env.emplace_back("HOME", *home);
    command.cwd = *home;
  }
  command.env.emplace_back("PATH", LOGIN_SHELL_PATH());
  if (run.login_shell) {
    command.env.emplace_back("PROMPT_EOL_MARK", "");
  }
  command.env.emplace_back("TERM", "xterm-color");
  command.env.emplace_back("FORCE_COLOR", "1");
  return command;
}

// The configuration file's final text, when it is still there and valid UTF-8.
std::optional<std::string> read_config_back(const ConfigDir& dir) {
  std::optional<std::string> content = read_config_file(dir);
  if (!content || !text::is_valid_utf8(*content)) {
    return std::nullopt;
  }
  return content;
}

// Runs a task of a run on its loop; nothing it throws may end the process.
void spawn_run_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task),
                 [](std::exception_ptr error) { log_failure("PTY run", error); });
}

// The run's thread does little on its stack; the default 8 MiB would be mostly address
// space to map and unmap per start.
constexpr std::size_t RUN_THREAD_STACK = 256 * 1024;

// Starts a detached thread; false (with a line on standard error) when it cannot start.
// Nothing the thread throws may end the process.
template <class F>
bool start_thread(const char* name, F function) {
  auto task = [name, function = std::move(function)]() mutable {
    try {
      function();
    } catch (...) {
      log_failure(name, std::current_exception());
    }
  };
  using Task = decltype(task);
  auto body = std::make_unique<Task>(std::move(task));
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, RUN_THREAD_STACK);
    if (rc == 0) {
      rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    pthread_t thread;
    if (rc == 0) {
      rc = pthread_create(
          &thread, &attr,
          [](void* raw) -> void* {
            std::unique_ptr<Task> owned(static_cast<Task*>(raw));
            (*owned)();
            return nullptr;
          },
          body.get());
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    log_err("Failed to start " + std::string(name) + ": " + text::os_error_text(rc));
    return false;
  }
  (void)body.release();  // the thread owns it now
  return true;
}

// Takes the run's input, resizer and directory out of the session, unless a later start
// has put its own there; what is taken is dropped outside the lock.
void release_from_session(const PtyRun& run) {
  std::shared_ptr<TerminalInput> input;
  std::shared_ptr<TerminalResizer> resizer;
  std::shared_ptr<const ConfigDir> dir;
  const Sessions& sessions = run.report.sessions;
  std::lock_guard lock(sessions->mutex);
  auto it = sessions->map.find(run.report.session_id);
  if (it == sessions->map.end()) {
    return;
  }
  SessionState& session = it->second;
  if (session.input_tx == run.input) {
    input = std::exchange(session.input_tx, nullptr);
  }
  if (session.resize_tx == run.resizer) {
    resizer = std::exchange(session.resize_tx, nullptr);
  }
  if (run.temp_dir && session.config_dir == run.temp_dir) {
    dir = std::exchange(session.config_dir, nullptr);
  }
}

// How every run ends, whether its child started or not: the end text, the pause and the
// close frame, the finish message; then it lets go of its terminal and its session and
// removes its directory. Nothing can write into the directory once the session has let
// go of it.
asio::awaitable<void> end_run(PtyRun run, bool success, std::optional<std::string> updated) {
  co_await run.report.end(success ? 0 : 1);
  run.report.finish(success, std::move(updated));
  run.input->close();
  run.resizer->close();
  release_from_session(run);
  if (run.temp_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(run.temp_dir->path, ignored);
  }
}

void fail_start(PtyRun run) {
  asio::any_io_executor executor = run.executor;
  spawn_run_task(executor, end_run(std::move(run), false, std::nullopt));
}

// The page has fallen behind: the terminal is not read until it has caught up. The child
// then waits on its terminal, as in any terminal, and nothing piles up here.
asio::awaitable<void> wait_for_page(const RunReport& report) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (report.backlog() > OUTPUT_BACKLOG_RESUME) {
    pause.expires_after(BACKLOG_POLL);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void start_pty_session(PtyRun run) {
  auto pair = pty::open_pair(INITIAL_SIZE);
  if (auto* error = std::get_if<pty::Error>(&pair)) {
    log_err("Failed to open PTY: " + error->text);
    fail_start(std::move(run));
    return;
  }
  auto [controller, terminal] = std::move(std::get<pty::Pair>(pair));

  auto started = pty::spawn(child_command(run), terminal);
  if (auto* error = std::get_if<pty::Error>(&started)) {
    log_err("Failed to spawn PTY command: " + error->text);
    fail_start(std::move(run));
    return;
  }
  pty::Child child = std::move(std::get<pty::Child>(started));
  // From here on only the child (and what it starts) holds the terminal side, so the
  // reader sees the end once they have all let go of it.
  { pty::Terminal released = std::move(terminal); }

  auto writer = controller.take_writer();
  if (auto* error = std::get_if<pty::Error>(&writer)) {
    log_err("Failed to take PTY writer: " + error->text);
    child.kill_and_reap();
    fail_start(std::move(run));
    return;
  }
  auto reader = controller.clone_reader();
  if (auto* error = std::get_if<pty::Error>(&reader)) {
    log_err("Failed to clone PTY reader: " + error->text);
    child.kill_and_reap();
    fail_start(std::move(run));
    return;
  }
  asio::any_io_executor executor = run.executor;
  spawn_run_task(executor, run_pty_session(std::move(run),
                                           StartedChild{std::move(child), std::move(controller),
                                                        std::move(std::get<pty::Reader>(reader)),
                                                        std::move(std::get<pty::Writer>(writer))}));
}

asio::awaitable<void> run_pty_session(PtyRun run, StartedChild started) {
  auto executor = co_await asio::this_coro::executor;
  run.input->attach(pty::AsyncWriter(executor, std::move(started.writer)));
  run.resizer->attach(std::move(started.controller));

  pty::AsyncReader reader(executor, std::move(started.reader));
  std::array<char, READ_CHUNK> buffer;
  for (;;) {
    auto n = co_await reader.read(buffer);
    if (std::holds_alternative<pty::Error>(n) || std::get<std::size_t>(n) == 0) {
      break;
    }
    if (run.report.output(std::string(buffer.data(), std::get<std::size_t>(n))) >
        OUTPUT_BACKLOG_LIMIT) {
      co_await wait_for_page(run.report);
    }
  }

  auto status = co_await started.child.wait_async(executor);
  bool success = std::holds_alternative<pty::ExitStatus>(status) &&
                 std::get<pty::ExitStatus>(status).success();
  std::optional<std::string> updated;
  if (run.read_back && run.temp_dir) {
    updated = read_config_back(*run.temp_dir);
  }
  co_await end_run(std::move(run), success, std::move(updated));
}

boost::asio::awaitable<void> spawn_pty_command(AppState state, std::string program,
                                               std::vector<std::string> args,
                                               std::string session_id,
                                               std::shared_ptr<const ConfigDir> temp_dir,
                                               QueueSender<WsMessage> main_tx, bool read_back,
                                               bool login_shell) {
  boost::asio::any_io_executor executor;
  auto input = std::make_shared<TerminalInput>();
  auto resizer = std::make_shared<TerminalResizer>();
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->map.find(session_id);
    if (it != state.sessions->map.end()) {
      SessionState& session = it->second;
      // The run's output then goes on to its socket in the same step on the same thread.
      if (session.ws_tx) {
        executor = session.ws_executor;
      }
      session.input_tx = input;
      session.resize_tx = resizer;
      session.config_path.reset();
      if (temp_dir) {
        session.config_path = temp_dir->path / tool::CONFIG_FILE_NAME;
      }
      session.config_dir = temp_dir;
    }
  }

  if (!executor) {
    executor = next_event_loop();
  }
  PtyRun run{
      std::move(program),  std::move(args),
      login_shell,         read_back,
      std::move(temp_dir), RunReport{state.sessions, std::move(session_id), std::move(main_tx)},
      std::move(input),    std::move(resizer),
      std::move(executor)};
  // The run is handed over whole; when no thread can take it, it ends as a failed start
  // and goes on its loop instead.
  auto handed = std::make_shared<std::optional<PtyRun>>(std::move(run));
  if (!start_thread("PTY runner", [handed] { start_pty_session(std::move(**handed)); })) {
    fail_start(std::move(**handed));
  }
  co_return;
}

}  // namespace trovik::server
