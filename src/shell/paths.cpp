/*
 * Finds the user's base directories from the environment, with the user database as the last
 * resort. The app_ functions append an identifier to the user_ ones; those go through xdg_dir,
 * which falls back to home_dir and from there to passwd_home. A missing home travels up this chain
 * as an empty optional.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace trovik::shell {
namespace {

std::optional<std::filesystem::path> passwd_home() {
  // sysconf gives -1 when the system states no size; 1024 is then only a first guess.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means that the entry did not fit. The buffer doubles up to 1 MiB, from 1024 in ten
    // steps; ERANGE at that size counts as failure.
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text is copied into the path before the buffer goes
    // away.
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  return passwd_home();
}

std::optional<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> app_data_dir(const std::string& identifier) {
  auto base = user_data_dir();
  return base ? std::optional(*base / identifier) : std::nullopt;
}

std::optional<std::filesystem::path> app_cache_dir(const std::string& identifier) {
  auto base = user_cache_dir();
  return base ? std::optional(*base / identifier) : std::nullopt;
}

}  // namespace trovik::shell
