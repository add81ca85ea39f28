#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <thread>

#include "common/fd.hpp"
#include "common/text.hpp"

extern char** environ;

namespace trovik::posix {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a descriptor above the standard three, so that the child's dup2 onto 0, 1 or 2
// never meets a descriptor that is already there (possible when the program itself runs
// with a standard stream closed).
int lift_above_std(int fd) {
  if (fd > STDERR_FILENO) {
    return fd;
  }
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

std::optional<std::string> make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return text::os_error_text(errno);
  }
  pipe.read.reset(lift_above_std(fds[0]));
  pipe.write.reset(lift_above_std(fds[1]));
  if (!pipe.read.valid() || !pipe.write.valid()) {
    return text::os_error_text(errno);
  }
  return std::nullopt;
}

// Blocks SIGPIPE on this thread while input is written, so that a child that exits
// without reading its input turns the write into EPIPE instead of killing the program.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Takes back the SIGPIPE that a failed write raised on this thread.
  static void consume_pending() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t old_;
};

// The spawn attributes: the child starts with no blocked signals and SIGPIPE at its
// default, whatever the calling thread has set; in a process group of its own when asked,
// so that it can be ended together with what it started.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool own_group) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The child's wait status, or -1 with errno set: ETIMEDOUT when it is still running at
// `deadline`.
int wait_for(pid_t pid, std::optional<Clock::time_point> deadline) {
  int status = 0;
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return -1;
      }
    }
    return status;
  }
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      return status;
    }
    if (waited < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= *deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// How long poll may wait: until the deadline, or without end.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Reads both outputs and writes the input together until both outputs are closed; the
// error number of a failed step, ETIMEDOUT when the deadline comes first.
std::optional<int> exchange(Fd& out, Fd& err, Fd& in, std::string_view input, ChildOutput& output,
                            std::optional<Clock::time_point> deadline) {
  std::optional<SigpipeBlock> sigpipe_block;
  if (in.valid()) {
    sigpipe_block.emplace();
    if (::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0) {
      return errno;
    }
    if (input.empty()) {
      in.reset();
    }
  }
  std::array<char, 65536> buffer;
  while (out.valid() || err.valid()) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    Fd* owners[3];
    const auto watch = [&](Fd& fd, short events) {
      if (fd.valid()) {
        fds[count] = pollfd{fd.get(), events, 0};
        owners[count] = &fd;
        ++count;
      }
    };
    watch(out, POLLIN);
    watch(err, POLLIN);
    watch(in, POLLOUT);
    const int ready = ::poll(fds.data(), count, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (ready == 0 && deadline && Clock::now() >= *deadline) {
      return ETIMEDOUT;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      Fd& fd = *owners[i];
      if (&fd == &in) {
        const ssize_t n = ::write(in.get(), input.data(), input.size());
        if (n >= 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
          if (input.empty()) {
            in.reset();
          }
        } else if (errno == EPIPE) {
          // The child stopped reading; what it wrote still counts.
          SigpipeBlock::consume_pending();
          in.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          return errno;
        }
        continue;
      }
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        (&fd == &out ? output.stdout_bytes : output.stderr_bytes)
            .append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

ChildEnvironment::ChildEnvironment(const std::vector<EnvChange>& changes) {
  if (changes.empty()) {
    return;
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const EnvChange& change) { return change.name == name; });
    if (!changed) {
      pointers_.push_back(*entry);
    }
  }
  for (const EnvChange& change : changes) {
    if (change.value) {
      owned_.push_back(change.name + "=" + *change.value);
    }
  }
  for (std::string& entry : owned_) {
    pointers_.push_back(entry.data());
  }
  pointers_.push_back(nullptr);
}

char** ChildEnvironment::get() {
  return pointers_.empty() ? environ : pointers_.data();
}

ChildRun run_child(const std::vector<std::string>& argv, ChildInput input,
                   std::optional<std::chrono::milliseconds> timeout,
                   const std::vector<EnvChange>& env) {
  if (argv.empty()) {
    return {std::nullopt, text::os_error_text(EINVAL)};
  }
  Pipe out_pipe;
  Pipe err_pipe;
  Pipe in_pipe;
  if (auto error = make_pipe(out_pipe)) {
    return {std::nullopt, *error};
  }
  if (auto error = make_pipe(err_pipe)) {
    return {std::nullopt, *error};
  }
  FileActions actions;
  switch (input.kind) {
    case ChildInput::Kind::Empty:
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case ChildInput::Kind::Inherit:
      break;
    case ChildInput::Kind::Bytes:
      if (auto error = make_pipe(in_pipe)) {
        return {std::nullopt, *error};
      }
      posix_spawn_file_actions_adddup2(actions.get(), in_pipe.read.get(), STDIN_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), STDERR_FILENO);
  // Nothing above standard error reaches the child, whether or not whoever opened it
  // marked it close-on-exec (a library's socket, a descriptor being marked just now).
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  ChildEnvironment environment(env);
  SpawnAttr attr(timeout.has_value());
  pid_t pid = -1;
  const int spawn_error =
      posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environment.get());
  if (spawn_error != 0) {
    return {std::nullopt, text::os_error_text(spawn_error)};
  }
  // Only the child keeps the ends it uses, so that end of file arrives when it exits.
  out_pipe.write.reset();
  err_pipe.write.reset();
  in_pipe.read.reset();

  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = Clock::now() + *timeout;
  }
  ChildOutput output;
  auto exchange_error =
      exchange(out_pipe.read, err_pipe.read, in_pipe.write, input.bytes, output, deadline);
  // Closing the pipes first lets a child that still writes end with EPIPE instead of
  // stalling the wait below.
  out_pipe.read.reset();
  err_pipe.read.reset();
  in_pipe.write.reset();
  const int status = wait_for(pid, deadline);
  if (status < 0 && errno == ETIMEDOUT) {
    // Past the bound: end the child and whatever it started, and reap it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)wait_for(pid, std::nullopt);
    return {std::nullopt, text::os_error_text(ETIMEDOUT)};
  }
  if (exchange_error && *exchange_error != ETIMEDOUT) {
    return {std::nullopt, text::os_error_text(*exchange_error)};
  }
  if (status < 0) {
    return {std::nullopt, text::os_error_text(errno)};
  }
  if (WIFEXITED(status)) {
    output.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return {std::move(output), {}};
}

}  // namespace trovik::posix
