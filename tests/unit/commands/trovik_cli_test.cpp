/*
 * Checks how the tool's version is read and how its presence is decided, using throwaway shell
 * scripts in place of the real program. Each version test writes a script into its own temporary
 * directory, hands its path to the function and compares the optional text that comes back. The
 * presence test starts no program: it builds files, directories and links and then changes
 * permissions to see which paths still count.
 */
#include "commands/trovik_cli.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace trovik::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// `body` runs only after the argument and input checks have passed, so a wrong call ends with
// status 90 or 91 instead of the case's own result.
fs::path write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  // The fake refuses anything but the single "--version" argument and input that is not
  // empty, so that a wrong call cannot pass for a right one.
  std::ofstream(path) << "#!/bin/sh\n"
                         "[ \"$#\" -eq 1 ] && [ \"$1\" = --version ] || exit 90\n"
                         "if read -r line; then exit 91; fi\n"
                      << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(GetTrovikVersion, AnswersTheTrimmedOutputOfASuccessfulRun) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  // An empty answer and no answer differ: a run that prints nothing but succeeds gives "", while a
  // non-zero status or a signal gives nullopt even though 1.2.3 was already printed. In the
  // invalid-bytes case the shell's printf takes at most three octal digits, so \3002 is byte 0xC0
  // followed by the digit 2.
  const Case cases[] = {
      {"version and line feed", "printf '1.2.3\\n'", "1.2.3"},
      {"nothing printed", "true", ""},
      {"only white space", "printf ' \\n\\t \\r\\n'", ""},
      {"Unicode white space", "printf '\\302\\240trovik 2.0\\342\\200\\203\\r\\n'", "trovik 2.0"},
      {"bytes that are not UTF-8", "printf '1.\\377\\3002\\n'", "1.\uFFFD\uFFFD2"},
      {"error output is not used", "echo 3.1; echo noise >&2", "3.1"},
      {"exit status 1", "echo 1.2.3; exit 1", std::nullopt},
      {"killed by a signal", "echo 1.2.3; kill -KILL $$", std::nullopt},
  };
  TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    const auto tool = write_tool(dir.path(), "trovik" + std::to_string(index++), c.body);
    EXPECT_EQ(get_trovik_version(tool), c.expected) << c.name;
  }
}

TEST(GetTrovikVersion, NothingWhenTheToolCannotStart) {
  TempDir dir;
  EXPECT_EQ(get_trovik_version(dir.path() / "missing"), std::nullopt);
  // The script itself would answer 1.2.3, so only the missing execute permission can make the
  // result empty.
  const auto not_executable = write_tool(dir.path(), "trovik", "echo 1.2.3");
  fs::permissions(not_executable, fs::perms::owner_read);
  if (::geteuid() != 0) {
    EXPECT_EQ(get_trovik_version(not_executable), std::nullopt);
  }
  EXPECT_EQ(get_trovik_version(dir.path()), std::nullopt);
}

TEST(IsTrovikInstalled, TrueExactlyWhenTheStatusOfTheLinkTargetCanBeRead) {
  TempDir dir;
  const fs::path file = dir.path() / "lib" / "bin" / "trovik";
  fs::create_directories(file.parent_path());
  // Written without execute permission, and directories count below as well: the answer says
  // nothing about whether the path can be run.
  std::ofstream(file) << "tool";
  fs::create_symlink(file, dir.path() / "to-file");
  fs::create_symlink(file.parent_path(), dir.path() / "to-dir");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "dangling", dir.path() / "to-dangling");

  EXPECT_TRUE(is_trovik_installed(file));
  EXPECT_TRUE(is_trovik_installed(dir.path() / "to-file"));
  EXPECT_TRUE(is_trovik_installed(dir.path() / "to-dir"));
  EXPECT_TRUE(is_trovik_installed(file.parent_path()));
  EXPECT_FALSE(is_trovik_installed(dir.path() / "missing"));
  EXPECT_FALSE(is_trovik_installed(dir.path() / "dangling"));
  EXPECT_FALSE(is_trovik_installed(dir.path() / "to-dangling"));

  // A directory on the way that may not be searched hides what stands behind it.
  const auto seen_unprivileged = [&] {
    // Root may search any directory whatever its mode, so the question is put from an unprivileged
    // child.
    return testing::run_in_child(
        [&] { return std::string(is_trovik_installed(file) ? "installed" : "absent"); },
        /*unprivileged=*/true);
  };
  // Every directory down to the file is opened first, so that "installed" proves the child can
  // reach it and the later "absent" can come only from the change to lib.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(file.parent_path(), fs::perms(0755));
  fs::permissions(dir.path() / "lib", fs::perms(0755));
  EXPECT_EQ(seen_unprivileged(), "installed");
  fs::permissions(dir.path() / "lib", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen_unprivileged(), "absent");
}

}  // namespace
}  // namespace trovik::commands
