#include "server/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/child_process.hpp"
#include "common/exec_path.hpp"
#include "common/text.hpp"
#include "server/continuation.hpp"

extern char** environ;

namespace trovik::server::pty {
namespace {

Error os_error(int error_number) {
  return Error{text::os_error_text(error_number)};
}

namespace asio = boost::asio;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// How often a child without a process descriptor is looked at.
constexpr auto EXIT_POLL = std::chrono::milliseconds(10);

// Takes over `fd` for the runtime, non-blocking from now on (for every copy of it: the
// flag belongs to the open terminal, which the copies share).
asio::posix::stream_descriptor runtime_descriptor(const asio::any_io_executor& executor,
                                                  posix::Fd fd) {
  asio::posix::stream_descriptor descriptor(executor, fd.release());
  boost::system::error_code ignored;
  descriptor.non_blocking(true, ignored);
  return descriptor;
}

Result<posix::Fd> duplicate(const posix::Fd& fd) {
  int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return os_error(errno);
  }
  return posix::Fd(copy);
}

// The terminal side of `controller` with its name, opened close-on-exec from the start:
// a child started in between must not carry it along.
Result<Terminal> open_terminal_side(const posix::Fd& controller) {
  if (grantpt(controller.get()) != 0 || unlockpt(controller.get()) != 0) {
    return os_error(errno);
  }
  char name[128];
  if (int rc = ptsname_r(controller.get(), name, sizeof name); rc != 0) {
    return os_error(rc);
  }
  int fd = ioctl(controller.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    return os_error(errno);
  }
  return Terminal(posix::Fd(fd), name);
}

std::optional<std::string> env_value(const Command& command, std::string_view name) {
  for (auto it = command.env.rbegin(); it != command.env.rend(); ++it) {
    if (it->first == name) {
      return it->second;
    }
  }
  if (const char* inherited = getenv(std::string(name).c_str())) {
    return std::string(inherited);
  }
  return std::nullopt;
}

// The path to execute. Relative paths are made absolute here, against the server's own
// working directory, because the child changes its directory before it executes.
std::optional<std::filesystem::path> resolve_program(const Command& command) {
  std::error_code ignored;
  if (command.program.find('/') != std::string::npos) {
    return std::filesystem::absolute(command.program, ignored);
  }
  if (command.program.empty()) {
    return std::nullopt;
  }
  auto found = posix::find_executable(command.program, env_value(command, "PATH").value_or(""));
  if (!found) {
    return std::nullopt;
  }
  return std::filesystem::absolute(*found, ignored);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// How the child is started: a new session whose controlling terminal is the terminal
// side, opened by name as standard input and copied to output and error; default
// signal handlers, nothing blocked, no other descriptor (parts of the program may have
// opened some without close-on-exec), and the working directory when one is given.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok_) {
      posix_spawnattr_destroy(&attr_);
    }
    if (actions_ok_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }

  // 0, or the error number of the first step that failed.
  int prepare(const std::string& terminal_name, const char* cwd) {
    if (!attr_ok_ || !actions_ok_) {
      return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    for (int rc :
         {posix_spawnattr_setflags(&attr_, flags), posix_spawnattr_setsigmask(&attr_, &none),
          posix_spawnattr_setsigdefault(&attr_, &all),
          posix_spawn_file_actions_addopen(&actions_, 0, terminal_name.c_str(), O_RDWR, 0),
          posix_spawn_file_actions_adddup2(&actions_, 0, 1),
          posix_spawn_file_actions_adddup2(&actions_, 0, 2),
          posix_spawn_file_actions_addclosefrom_np(&actions_, 3),
          cwd != nullptr ? posix_spawn_file_actions_addchdir_np(&actions_, cwd) : 0}) {
      if (rc != 0) {
        return rc;
      }
    }
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// The child's status once it has ended; nothing yet with WNOHANG while it runs.
std::optional<Result<ExitStatus>> reaped(pid_t& pid, int options) {
  int status = 0;
  pid_t got = -1;
  while ((got = waitpid(pid, &status, options)) < 0) {
    if (errno != EINTR) {
      return os_error(errno);
    }
  }
  if (got == 0) {
    return std::nullopt;
  }
  pid = -1;
  if (WIFSIGNALED(status)) {
    return ExitStatus{true, WTERMSIG(status)};
  }
  return ExitStatus{false, WEXITSTATUS(status)};
}

}  // namespace

Result<std::size_t> Reader::read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    // The controller reports EIO once the last holder of the terminal side is gone.
    if (errno == EIO) {
      return std::size_t{0};
    }
    return os_error(errno);
  }
}

std::optional<Error> Writer::write_all(std::string_view bytes) {
  if (auto error = posix::write_all(fd_.get(), bytes)) {
    return Error{std::move(*error)};
  }
  return std::nullopt;
}

Result<Writer> Controller::take_writer() const {
  auto fd = duplicate(fd_);
  if (auto* error = std::get_if<Error>(&fd)) {
    return *error;
  }
  return Writer(std::move(std::get<posix::Fd>(fd)));
}

Result<Reader> Controller::clone_reader() const {
  auto fd = duplicate(fd_);
  if (auto* error = std::get_if<Error>(&fd)) {
    return *error;
  }
  return Reader(std::move(std::get<posix::Fd>(fd)));
}

std::optional<Error> Controller::resize(WindowSize size) const {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) {
    return os_error(errno);
  }
  return std::nullopt;
}

Result<Pair> open_pair(WindowSize size) {
  posix::Fd controller(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!controller.valid()) {
    return os_error(errno);
  }
  auto terminal = open_terminal_side(controller);
  if (auto* error = std::get_if<Error>(&terminal)) {
    return *error;
  }
  Pair pair{Controller(std::move(controller)), std::move(std::get<Terminal>(terminal))};
  if (auto error = pair.controller.resize(size)) {
    return *error;
  }
  return pair;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) {
    return os_error(ECHILD);
  }
  return *reaped(pid_, 0);
}

asio::awaitable<Result<ExitStatus>> Child::wait_async(asio::any_io_executor executor) {
  if (pid_ <= 0) {
    co_return os_error(ECHILD);
  }
  // Opened before the first look, so that an exit in between still wakes the wait.
  // By its system call: glibc 2.36's <sys/pidfd.h> declares the wrapper without C linkage.
  posix::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  std::optional<asio::posix::stream_descriptor> exited;
  if (pidfd.valid()) {
    exited.emplace(executor, pidfd.release());
  }
  asio::steady_timer poll(executor);
  for (;;) {
    if (auto status = reaped(pid_, WNOHANG)) {
      co_return std::move(*status);
    }
    if (exited) {
      co_await exited->async_wait(asio::posix::stream_descriptor::wait_read, use_nothrow);
    } else {
      poll.expires_after(EXIT_POLL);
      co_await poll.async_wait(use_nothrow);
    }
  }
}

AsyncReader::AsyncReader(const asio::any_io_executor& executor, Reader reader)
    : descriptor_(runtime_descriptor(executor, std::move(reader.fd_))) {}

asio::awaitable<Result<std::size_t>> AsyncReader::read(std::span<char> buffer) {
  // Asio's own read: it tries the descriptor at once, and otherwise waits for it without
  // missing a readiness that comes in between.
  auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      continuation(use_nothrow));
  // End of file, or EIO once the last holder of the terminal side has gone.
  if (ec == asio::error::eof ||
      ec == boost::system::error_code(EIO, boost::system::system_category())) {
    co_return std::size_t{0};
  }
  if (ec) {
    co_return os_error(ec.value());
  }
  co_return n;
}

AsyncWriter::AsyncWriter(const asio::any_io_executor& executor, Writer writer)
    : descriptor_(runtime_descriptor(executor, std::move(writer.fd_))) {}

Result<std::size_t> AsyncWriter::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(descriptor_.native_handle(), bytes.data(), bytes.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN) {
      return std::size_t{0};
    }
    if (errno != EINTR) {
      return os_error(errno);
    }
  }
}

void AsyncWriter::write_later(std::string_view bytes,
                              std::function<void(Result<std::size_t>)> done) {
  // Asio's write waits for the terminal without missing a readiness that comes between
  // a write that found it full and this call.
  descriptor_.async_write_some(
      asio::buffer(bytes.data(), bytes.size()),
      [done = std::move(done)](boost::system::error_code ec, std::size_t n) {
        if (ec) {
          done(os_error(ec.value()));
        } else {
          done(n);
        }
      });
}

void Child::kill_and_reap() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

Result<Child> spawn(const Command& command, const Terminal& terminal) {
  auto path = resolve_program(command);
  if (!path) {
    return os_error(ENOENT);
  }
  std::vector<std::string> arg_texts;
  arg_texts.reserve(command.args.size() + 1);
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<posix::EnvChange> env_changes;
  for (const auto& [name, value] : command.env) {
    env_changes.push_back({name, value});
  }
  posix::ChildEnvironment env(env_changes);
  std::vector<char*> argv = pointers(arg_texts);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  SpawnSetup setup;
  if (int rc = setup.prepare(terminal.name(), command.cwd ? cwd.c_str() : nullptr); rc != 0) {
    return os_error(rc);
  }
  // posix_spawn shares the parent's memory until the exec instead of copying it as fork
  // does, which matters with hundreds of threads running. A failed step or exec comes
  // back as its error number, and glibc has then reaped the child already.
  pid_t pid = -1;
  if (int rc =
          posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), env.get());
      rc != 0) {
    return os_error(rc);
  }
  return Child(pid);
}

}  // namespace trovik::server::pty
