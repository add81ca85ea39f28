/*
 * Finds the program to run and the search path a login shell would have. The program lookup tries
 * a fixed location, then PATH, then settles for the bare name, so it always yields something. The
 * shell's path is obtained by running that shell once, with the process's own PATH as the
 * fallback.
 */
#include "server/tool_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/child_process.hpp"
#include "common/exec_path.hpp"
#include "common/text.hpp"
#include "common/tool_contract.hpp"
#include "server/log.hpp"

namespace trovik::server {
namespace {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  // pw_dir points into buffer and is copied into the path before buffer is freed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> valid_env(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 counts as unset, so such a SHELL leads to /bin/zsh.
  if (value == nullptr || !text::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string login_shell_program() {
  return valid_env("SHELL").value_or("/bin/zsh");
}

namespace {}  // namespace

std::filesystem::path resolve_trovik_bin() {
  // PATH is read directly rather than through valid_env, so one that is not UTF-8 is still
  // searched.
  const char* path = std::getenv("PATH");
  return find_trovik_bin(std::filesystem::path(tool::CLI_BIN_PATH),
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
    if (auto found = posix::find_executable(tool::PROGRAM_NAME, *path_env,
                                            posix::HomeEntries::Expanded, home)) {
      return *found;
    }
  }
  log_err("Warning: 'trovik' binary not found");
  return std::filesystem::path(tool::PROGRAM_NAME);
}

const std::string& LOGIN_SHELL_PATH() {
  // A local static is initialised once, with concurrent first callers waiting for it. The shell
  // therefore runs at most once, and later changes to the environment have no effect.
  static const std::string value = [] {
    return query_login_shell_path(login_shell_program(), valid_env("PATH").value_or(""),
                                  LOGIN_SHELL_TIMEOUT);
  }();
  return value;
}

std::string query_login_shell_path(const std::string& shell, const std::string& fallback,
                                   std::chrono::milliseconds timeout) {
  // "echo $PATH" is passed as one argument, so the login shell expands it after reading its own
  // startup files.
  const posix::ChildRun run =
      posix::run_child({shell, "-l", "-c", "echo $PATH"}, posix::ChildInput::empty(), timeout);
  if (!run.ran() || !run.output->succeeded()) {
    return fallback;
  }
  // Trimming removes the newline that echo adds: "/usr/bin:/bin\n" becomes "/usr/bin:/bin".
  return std::string(text::trim(text::utf8_lossy(run.output->stdout_bytes)));
}

}  // namespace trovik::server
