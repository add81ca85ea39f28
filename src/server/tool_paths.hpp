#pragma once

// Where the terminal runs find their programs: the tool's path, found once per start of
// the server, and the PATH that the user's login shell reports, found once per process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace trovik::server {

// The tool's program path: CLI_BIN_PATH when it exists, else the first executable
// "trovik" on PATH, else the bare name "trovik" (with a warning line).
std::filesystem::path resolve_trovik_bin();

// The search behind resolve_trovik_bin, with its inputs given: the fixed path, the value
// of PATH (nothing when unset) and the home directory for "~" entries.
std::filesystem::path find_trovik_bin(const std::filesystem::path& fixed_path,
                                      const std::optional<std::string>& path_env,
                                      const std::optional<std::filesystem::path>& home);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> valid_env(const char* name);

// The user's login shell: SHELL when it is set and valid UTF-8, else "/bin/zsh".
std::string login_shell_program();

// The PATH that the user's login shell reports; computed once, on first use, and fixed
// for the rest of the process. Thread-safe: a caller during the first computation waits.
const std::string& LOGIN_SHELL_PATH();

// How long the login shell may take to report its PATH before the fallback is used.
inline constexpr std::chrono::seconds LOGIN_SHELL_TIMEOUT{10};

// The computation behind LOGIN_SHELL_PATH: runs `shell -l -c 'echo $PATH'`; on exit
// status 0 within `timeout` its trimmed standard output, else `fallback`.
std::string query_login_shell_path(const std::string& shell, const std::string& fallback,
                                   std::chrono::milliseconds timeout);

}  // namespace trovik::server
