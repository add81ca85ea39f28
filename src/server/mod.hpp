#pragma once

// The server's start: state, router, listener on "localhost", serving until the process
// ends; and the two process-wide values that the tool's runs depend on.

#include "server/app_handle.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trovik::server {

// Builds the state, binds "localhost:{port}" and serves; returns only when serving has
// ended or never began (the bind failure is printed on standard error).
boost::asio::awaitable<void> start(std::shared_ptr<AppHandle> app, std::uint16_t port,
                                   std::string secret);

// Steps after the state is built: the router, the bind and the serving loop.
boost::asio::awaitable<void> serve(AppState state, std::uint16_t port);

// The tool's program path: CLI_BIN_PATH when it exists, else the first executable
// "trovik" on PATH, else the bare name "trovik" (with a warning line).
std::filesystem::path resolve_trovik_bin();

// The search behind resolve_trovik_bin, with its inputs given: the fixed path, the value
// of PATH (nothing when unset) and the home directory for "~" entries.
std::filesystem::path find_trovik_bin(const std::filesystem::path& fixed_path,
                                      const std::optional<std::string>& path_env,
                                      const std::optional<std::filesystem::path>& home);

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
