#include "server/mod.hpp"

#include "common/text.hpp"
#include "server/log.hpp"
#include "server/routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace trovik::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Where the installer puts the tool (a link into its install directory).
constexpr const char* CLI_BIN_PATH = "/usr/local/bin/trovik";

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return text::os_error_text(ec.value());
  }
  return ec.message();
}

// Accept failures that concern one connection or a passing shortage, not the listener.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<std::string> valid_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

asio::awaitable<void> start(std::shared_ptr<AppHandle> app, std::uint16_t port,
                            std::string secret) {
  AppState state;
  state.secret = std::move(secret);
  state.trovik_bin = resolve_trovik_bin();
  state.started_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  state.main_conns = std::make_shared<LockedMap<MainConn>>();
  state.sessions = std::make_shared<LockedMap<SessionState>>();
  state.app_handle = std::move(app);
  co_await serve(std::move(state), port);
}

asio::awaitable<void> serve(AppState state, std::uint16_t port) {
  auto router = build_router(std::move(state));
  auto executor = co_await asio::this_coro::executor;

  // The resolver does its blocking lookup on a thread of its own.
  tcp::resolver resolver(executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve("localhost", std::to_string(port), use_nothrow);
  std::string failure;
  std::optional<tcp::acceptor> listener;
  if (resolve_error) {
    failure = error_text(resolve_error);
  } else if (results.empty()) {
    failure = "could not resolve to any address";
  } else {
    for (const auto& entry : results) {
      tcp::acceptor acceptor(executor);
      boost::system::error_code ec;
      acceptor.open(entry.endpoint().protocol(), ec);
      if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      }
      if (!ec) {
        acceptor.bind(entry.endpoint(), ec);
      }
      if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
      }
      if (!ec) {
        listener.emplace(std::move(acceptor));
        break;
      }
      failure = error_text(ec);
    }
  }
  if (!listener) {
    log_err("Failed to bind to port " + std::to_string(port) + ": " + failure);
    co_return;
  }
  log_out("Trovik server listening on localhost:" + std::to_string(port));

  for (;;) {
    auto [ec, accepted] = co_await listener->async_accept(asio::make_strand(executor), use_nothrow);
    if (ec) {
      if (is_transient_accept_error(ec)) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      if (ec != asio::error::operation_aborted) {
        log_err("Server error: " + error_text(ec));
      }
      co_return;
    }
    // Each connection runs on a strand of its own: the socket tasks of one WebSocket
    // never run at the same time, while connections run in parallel.
    tcp::socket socket(std::move(accepted));
    // Terminal frames are small and interactive: without this, a frame sent while the
    // previous one is unacknowledged waits for the peer's delayed ACK (about 40 ms).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(router, std::move(socket)),
                   [](std::exception_ptr error) {
                     if (!error) {
                       return;
                     }
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log_err(std::string("Connection failed: ") + e.what());
                     } catch (...) {
                       log_err("Connection failed");
                     }
                   });
  }
}

std::filesystem::path resolve_trovik_bin() {
  const char* path = std::getenv("PATH");
  return find_trovik_bin(CLI_BIN_PATH,
                         path ? std::optional<std::string>(path) : std::optional<std::string>(),
                         home_directory());
}

std::filesystem::path find_trovik_bin(const std::filesystem::path& fixed_path,
                                      const std::optional<std::string>& path_env,
                                      const std::optional<std::filesystem::path>& home) {
  struct stat info {};
  if (::stat(fixed_path.c_str(), &info) == 0) {
    return fixed_path;
  }
  if (path_env) {
    std::string_view rest = *path_env;
    for (;;) {
      auto colon = rest.find(':');
      std::string entry(rest.substr(0, colon));
      if (entry == "~" || entry.starts_with("~/")) {
        std::string tail = entry.size() > 2 ? entry.substr(2) : std::string();
        entry = home ? (tail.empty() ? home->string() : (*home / tail).string()) : tail;
      }
      std::filesystem::path candidate =
          entry.empty() ? std::filesystem::path("trovik") : std::filesystem::path(entry) / "trovik";
      if (is_executable_file(candidate)) {
        return candidate;
      }
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  log_err("Warning: 'trovik' binary not found");
  return "trovik";
}

const std::string& LOGIN_SHELL_PATH() {
  static const std::string value = [] {
    std::string shell = valid_env("SHELL").value_or("/bin/zsh");
    std::string fallback = valid_env("PATH").value_or("");
    return query_login_shell_path(shell, fallback, LOGIN_SHELL_TIMEOUT);
  }();
  return value;
}

std::string query_login_shell_path(const std::string& shell, const std::string& fallback,
                                   std::chrono::milliseconds timeout) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return fallback;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    close_fd(out[0]);
    close_fd(out[1]);
    return fallback;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a shell which hangs can be ended with what it started;
  // a clean signal state, whatever the calling thread blocks.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = {shell, "-l", "-c", "echo $PATH"};
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, shell.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawned != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return fallback;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  std::optional<int> status;
  char chunk[4096];
  while (out[0] >= 0 || err[0] >= 0 || !status) {
    if (!status) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = raw;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    if (out[0] < 0 && err[0] < 0) {
      // Both pipes are done; only the exit is still to come.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 50)));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (i == 0) {
          output.append(chunk, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(i == 0 ? out[0] : err[0]);
      }
    }
  }
  close_fd(out[0]);
  close_fd(err[0]);
  if (!status) {
    // Past the deadline: end the shell and whatever it started, and use the fallback.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fallback;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fallback;
  }
  return std::string(text::trim(text::utf8_lossy(output)));
}

}  // namespace trovik::server
