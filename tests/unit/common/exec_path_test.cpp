/*
 * Checks the search for a program along a colon-separated path, above all how entries beginning
 * with "~" are read. A fixture builds a small tree of programs and makes it the working directory,
 * because several entries are relative. A table then runs one search per case and compares the
 * path found.
 */
#include "common/exec_path.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace trovik::posix {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory as its working one. The working directory belongs to the whole
// process, so tests using this fixture must not run in parallel threads.
class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
    std::string pattern = (fs::temp_directory_path() / "trovik-exec-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    before_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // Step out first, so that the process is not left in a directory that no longer exists.
    fs::current_path(before_);
    fs::remove_all(root_);
  }
  // Creates the parents too and returns the absolute path; `executable` chooses between modes 0755
  // and 0644.
  fs::path program(const fs::path& relative, bool executable) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "#!/bin/sh\n";
    ::chmod((root_ / relative).c_str(), executable ? 0755 : 0644);
    return root_ / relative;
  }

  fs::path root_;
  fs::path before_;
};

TEST_F(FindExecutable, TriesEntriesInOrderAndReadsHomeEntriesOnlyWhenAsked) {
  program("plain/tool", false);
  const fs::path in_bin = program("bin/tool", true);
  const fs::path at_home = program("home/tools/tool", true);
  program("~/tools/tool", true);  // a directory really named "~" below the working one
  program("tools/tool", true);    // what a dropped "~" leaves, relative to the working one
  program("tool", true);
  const std::string bin = (root_ / "bin").string();
  const std::string plain = (root_ / "plain").string();
  const fs::path home = root_ / "home";

  struct Case {
    const char* name;
    std::string search_path;
    HomeEntries home_entries;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  };
  // Most cases put bin last as a fallback, so a misread first entry shows up as in_bin. With
  // home/tools as the home, "~//" leaves only slashes after it and must give home/tools/tool.
  const Case cases[] = {
      {"not executable is skipped", plain + ":" + bin, HomeEntries::Literal, {}, in_bin},
      {"nothing found", plain, HomeEntries::Literal, {}, std::nullopt},
      {"empty entry is the working directory", ":" + bin, HomeEntries::Literal, {}, "tool"},
      {"home entry expanded", "~/tools:" + bin, HomeEntries::Expanded, home, at_home},
      {"doubled slash after the home", "~//tools:" + bin, HomeEntries::Expanded, home, at_home},
      {"home alone, slashes only", "~//:" + bin, HomeEntries::Expanded, home / "tools", at_home},
      {"home entry without a home drops the component",
       "~/tools",
       HomeEntries::Expanded,
       {},
       "tools/tool"},
      {"home entry taken literally", "~/tools:" + bin, HomeEntries::Literal, home, "~/tools/tool"},
  };
  for (const auto& c : cases) {
    auto found = find_executable("tool", c.search_path, c.home_entries, c.home);
    EXPECT_EQ(found.has_value(), c.expected.has_value()) << c.name;
    if (found && c.expected) {
      // Normalised on both sides, so "./tool" equals "tool" and doubled slashes do not matter.
      EXPECT_EQ(found->lexically_normal(), c.expected->lexically_normal()) << c.name;
    }
  }
}

}  // namespace
}  // namespace trovik::posix
