#pragma once

// Finding a program along a search path such as the value of PATH.

#include <filesystem>
#include <optional>
#include <string_view>

namespace trovik::posix {

// Whether `path` is a regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// How an entry whose first path component is exactly "~" is read.
enum class HomeEntries {
  Literal,   // as any other entry
  Expanded,  // that component is the home directory, or is dropped when none is known
};

// The first candidate `entry/name` that is an executable file, trying the entries of
// `search_path` (split at every ':') in order; an empty entry stands for the working
// directory and gives the bare relative `name`. Nothing when no entry has one.
std::optional<std::filesystem::path> find_executable(
    std::string_view name, std::string_view search_path,
    HomeEntries home_entries = HomeEntries::Literal,
    const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace trovik::posix
