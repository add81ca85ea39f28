/*
 * Checks how the user's data and cache folders are found: an absolute XDG variable first, then a
 * folder under HOME, then one under the home directory in the user database. Each test sets the
 * environment before it calls the function, and the second one changes it between two calls, which
 * would expose a cached answer.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace trovik::shell {
namespace {

using testing::ScopedEnv;

std::string passwd_home() {
  // Looked up by user id, so it doesn't depend on the HOME that the tests change.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

struct DirCase {
  const char* name;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string expected;  // "<passwd>" stands for the user database's home directory
};

TEST(UserDirs, FollowXdgThenHomeThenTheUserDatabase) {
  const DirCase cases[] = {
      {"absolute XDG wins", "/x/data", "/home/u", "/x/data"},
      {"XDG taken as it stands", "/x/../data//", "/home/u", "/x/../data//"},
      {"empty XDG ignored", "", "/home/u", "/home/u/.local/share"},
      {"relative XDG ignored", "x/data", "/home/u", "/home/u/.local/share"},
      {"unset XDG", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"empty HOME falls back", std::nullopt, "", "<passwd>/.local/share"},
      {"unset HOME falls back", "relative", std::nullopt, "<passwd>/.local/share"},
  };
  // Without a home directory in the database the "<passwd>" rows would have nothing meaningful to
  // compare with.
  ASSERT_FALSE(passwd_home().empty());
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    std::string expected = c.expected;
    if (expected.starts_with("<passwd>")) {
      expected = (std::filesystem::path(passwd_home()) / ".local/share").string();
    }
    // Paths compare by their parts: a resolved ".." would fail the second row, but "//" and "/" at
    // the end count as equal.
    EXPECT_EQ(user_data_dir(), std::filesystem::path(expected)) << c.name;
  }
}

TEST(UserDirs, CacheDirFollowsTheSameRuleAndTheEnvironmentIsReadEachTime) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(user_cache_dir(), std::filesystem::path("/x/cache"));
  }
  // A relative value is passed over, so the result comes from HOME.
  ScopedEnv cache("XDG_CACHE_HOME", "cache");
  EXPECT_EQ(user_cache_dir(), std::filesystem::path("/home/u/.cache"));
}

}  // namespace
}  // namespace trovik::shell
