/*
 * Walks a colon-separated search path from left to right and returns the first candidate that is a
 * regular file this process may execute.
 */
#include "common/exec_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace trovik::posix {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // Directories can pass the X_OK test too, so the regular-file check is what keeps them out.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_executable(
    std::string_view name, std::string_view search_path, HomeEntries home_entries,
    const std::optional<std::filesystem::path>& home) {
  for (;;) {
    const auto colon = search_path.find(':');
    std::string entry(search_path.substr(0, colon));
    if (home_entries == HomeEntries::Expanded && (entry == "~" || entry.starts_with("~/"))) {
      // What follows the "~" component, without the slashes that end it: "~//dir" is
      // the home's "dir", as "~/dir" is, never the absolute "/dir".
      std::string tail = entry.substr(std::min(entry.find_first_not_of('/', 1), entry.size()));
      // Without a home, "~/bin" turns into the relative "bin", and a bare "~" into an empty entry,
      // which tries the name as given.
      entry = home ? (tail.empty() ? home->string() : (*home / tail).string()) : tail;
    }
    std::filesystem::path candidate =
        entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    // Checked after the candidate, so the last entry, or an empty search path, still gets its try.
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    search_path.remove_prefix(colon + 1);
  }
}

}  // namespace trovik::posix
