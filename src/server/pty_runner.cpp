#include "server/pty_runner.hpp"

#include <pthread.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "common/text.hpp"
#include "common/tool_contract.hpp"
#include "server/log.hpp"
#include "server/tool_paths.hpp"

namespace trovik::server {
namespace {

constexpr std::size_t READ_CHUNK = 4096;
constexpr pty::WindowSize INITIAL_SIZE{24, 80, 0, 0};

std::optional<std::string> valid_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) {
    return std::nullopt;
  }
  return std::string(home);
}

pty::Command child_command(const PtyRun& run) {
  pty::Command command;
  command.program = run.program;
  if (run.login_shell) {
    command.args.emplace_back("-l");
  }
  command.args.insert(command.args.end(), run.args.begin(), run.args.end());
  std::optional<std::string> home = valid_home();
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
std::optional<std::string> read_config_back(const std::filesystem::path& temp_dir) {
  std::ifstream in(temp_dir / tool::CONFIG_FILE_NAME, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content)) {
    return std::nullopt;
  }
  return content;
}

template <class T>
boost::asio::awaitable<void> forward(QueueReceiver<T> queue, QueueSender<T> channel) {
  while (std::optional<T> item = co_await queue.receive()) {
    if (!channel.push(std::move(*item))) {
      // The run's thread has gone: refuse what comes later instead of piling it up.
      queue.close();
      break;
    }
  }
}

// A run's threads do little on their stacks (a read buffer of READ_CHUNK at most); with
// a few hundred runs the default 8 MiB each would be mostly address space to map and
// unmap per run.
constexpr std::size_t RUN_THREAD_STACK = 256 * 1024;

// Starts a detached thread of the run; false (with a line on standard error) when it
// cannot start. Nothing the thread throws may end the process.
template <class F, class... A>
bool start_thread(const char* name, F function, A... args) {
  auto task = [name, function, ... args = std::move(args)]() mutable {
    try {
      function(std::move(args)...);
    } catch (const std::exception& e) {
      log_err(std::string(name) + " failed: " + e.what());
    } catch (...) {
      log_err(std::string(name) + " failed");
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

}  // namespace

boost::asio::awaitable<void> forward_input(QueueReceiver<std::string> queue,
                                           QueueSender<std::string> channel) {
  return forward(std::move(queue), std::move(channel));
}

boost::asio::awaitable<void> forward_resize(QueueReceiver<TerminalSize> queue,
                                            QueueSender<TerminalSize> channel) {
  return forward(std::move(queue), std::move(channel));
}

void pty_input_writer(pty::Writer writer, QueueReceiver<std::string> channel) {
  while (std::optional<std::string> chunk = channel.receive_blocking()) {
    if (writer.write_all(*chunk)) {
      break;
    }
  }
}

void pty_resizer(std::shared_ptr<SharedController> controller,
                 QueueReceiver<TerminalSize> channel) {
  while (std::optional<TerminalSize> size = channel.receive_blocking()) {
    std::lock_guard lock(controller->mutex);
    (void)controller->controller.resize(pty::WindowSize{size->second, size->first, 0, 0});
  }
}

void run_pty_session(PtyRun run) {
  auto pair = pty::open_pair(INITIAL_SIZE);
  if (auto* error = std::get_if<pty::Error>(&pair)) {
    log_err("Failed to open PTY: " + error->text);
    return;
  }
  auto [controller, terminal] = std::move(std::get<pty::Pair>(pair));

  auto started = pty::spawn(child_command(run), terminal);
  if (auto* error = std::get_if<pty::Error>(&started)) {
    log_err("Failed to spawn PTY command: " + error->text);
    return;
  }
  pty::Child child = std::move(std::get<pty::Child>(started));
  // From here on only the child (and what it starts) holds the terminal side, so the
  // reader sees the end once they have all let go of it.
  { pty::Terminal released = std::move(terminal); }

  auto shared = std::make_shared<SharedController>(std::move(controller));
  pty::Result<pty::Writer> writer = pty::Error{};
  {
    std::lock_guard lock(shared->mutex);
    writer = shared->controller.take_writer();
  }
  if (auto* error = std::get_if<pty::Error>(&writer)) {
    log_err("Failed to take PTY writer: " + error->text);
    child.kill_and_reap();
    return;
  }
  pty::Result<pty::Reader> cloned = pty::Error{};
  {
    std::lock_guard lock(shared->mutex);
    cloned = shared->controller.clone_reader();
  }
  if (auto* error = std::get_if<pty::Error>(&cloned)) {
    log_err("Failed to clone PTY reader: " + error->text);
    child.kill_and_reap();
    return;
  }
  pty::Reader reader = std::move(std::get<pty::Reader>(cloned));

  if (!start_thread("PTY input writer", pty_input_writer, std::move(std::get<pty::Writer>(writer)),
                    std::move(run.input_channel)) ||
      !start_thread("PTY resizer", pty_resizer, shared, std::move(run.resize_channel))) {
    child.kill_and_reap();
    return;
  }

  std::array<char, READ_CHUNK> buffer;
  while (true) {
    auto n = reader.read(buffer);
    if (std::holds_alternative<pty::Error>(n) || std::get<std::size_t>(n) == 0) {
      break;
    }
    run.report.output(std::string(buffer.data(), std::get<std::size_t>(n)));
  }

  auto status = child.wait();
  bool success = std::holds_alternative<pty::ExitStatus>(status) &&
                 std::get<pty::ExitStatus>(status).success();
  run.report.end(success ? 0 : 1);

  std::optional<std::string> updated;
  if (run.read_back && run.temp_dir) {
    updated = read_config_back(*run.temp_dir);
  }
  run.report.finish(success, std::move(updated));

  if (run.temp_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*run.temp_dir, ignored);
  }
}

boost::asio::awaitable<void> spawn_pty_command(
    AppState state, std::string program, std::vector<std::string> args, std::string session_id,
    std::optional<std::filesystem::path> temp_dir, std::optional<std::filesystem::path> config_path,
    QueueSender<WsMessage> main_tx, bool read_back, bool login_shell) {
  auto [input_channel_tx, input_channel_rx] = make_queue<std::string>();
  auto [resize_channel_tx, resize_channel_rx] = make_queue<TerminalSize>();
  auto [input_tx, input_rx] = make_queue<std::string>();
  auto [resize_tx, resize_rx] = make_queue<TerminalSize>();

  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, forward_input(std::move(input_rx), std::move(input_channel_tx)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        forward_resize(std::move(resize_rx), std::move(resize_channel_tx)),
                        boost::asio::detached);

  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->map.find(session_id);
    if (it != state.sessions->map.end()) {
      it->second.input_tx = std::move(input_tx);
      it->second.resize_tx = std::move(resize_tx);
      it->second.config_path = std::move(config_path);
    }
  }

  PtyRun run{std::move(program),
             std::move(args),
             login_shell,
             read_back,
             std::move(temp_dir),
             RunReport{state.sessions, std::move(session_id), std::move(main_tx)},
             std::move(input_channel_rx),
             std::move(resize_channel_rx)};
  start_thread("PTY runner", run_pty_session, std::move(run));
}

}  // namespace trovik::server
