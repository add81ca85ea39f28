#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trovik::shell {

// The user's data directory: XDG_DATA_HOME when it holds an absolute path, else
// ".local/share" under the home directory (HOME when set and not empty, else the home
// that the user database records). Empty when there is no home directory at all. The
// environment is read anew on every call.
std::optional<std::filesystem::path> user_data_dir();

// The user's cache directory, by the same rule with XDG_CACHE_HOME and ".cache".
std::optional<std::filesystem::path> user_cache_dir();

// The program's own folders in those two: the user's data or cache directory with the
// program's identifier below it; empty when there is none.
std::optional<std::filesystem::path> app_data_dir(const std::string& identifier);
std::optional<std::filesystem::path> app_cache_dir(const std::string& identifier);

// The home directory: HOME when set and not empty, else the user database's entry for
// the real user id when it names a home directory.
std::optional<std::filesystem::path> home_dir();

}  // namespace trovik::shell
