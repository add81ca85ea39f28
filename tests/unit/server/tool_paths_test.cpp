// Where the runs find their programs: the tool lookup and the login shell's PATH.

#include "server/tool_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/environment.hpp"

namespace trovik::server {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file_with_mode;

// The modes differ in the execute bits, which decide whether a file found on PATH counts as a
// program.
constexpr auto EXECUTABLE = fs::perms(0755);
constexpr auto NOT_EXECUTABLE = fs::perms(0644);

// An executable also sits on PATH here, so only a lookup that stops at the existing fixed path,
// without looking at its type or mode, returns "fixed".
TEST(FindTrovikBin, FixedPathWinsWhateverItIs) {
  TempDir dir;
  fs::create_directory(dir.path() / "fixed");  // a directory is still chosen
  write_file_with_mode(dir / "bin/trovik", "#!/bin/sh\n", EXECUTABLE);
  EXPECT_EQ(find_trovik_bin(dir.path() / "fixed", (dir.path() / "bin").string(), std::nullopt),
            dir.path() / "fixed");
}

TEST(FindTrovikBin, SearchesPathEntriesInOrder) {
  TempDir dir;
  // This path is not created, so each lookup below goes past the fixed path to the PATH search.
  fs::path missing = dir.path() / "none";
  write_file_with_mode(dir / "a/trovik", "#!/bin/sh\n", NOT_EXECUTABLE);
  fs::path exec_b = write_file_with_mode(dir / "b/trovik", "#!/bin/sh\n", EXECUTABLE);
  // The name matches, and directories normally carry execute bits too, so a check of the mode
  // alone would accept this one.
  fs::create_directories(dir.path() / "c/trovik");
  fs::path exec_home = write_file_with_mode(dir / "home/tools/trovik", "#!/bin/sh\n", EXECUTABLE);
  std::string a = (dir.path() / "a").string();
  std::string b = (dir.path() / "b").string();
  std::string c = (dir.path() / "c").string();

  // Not executable, then executable: the second.
  EXPECT_EQ(find_trovik_bin(missing, a + ":" + b, std::nullopt), exec_b);
  // A directory named trovik is no candidate.
  EXPECT_EQ(find_trovik_bin(missing, c + ":" + b, std::nullopt), exec_b);
  // "~" as first component is the home directory.
  EXPECT_EQ(find_trovik_bin(missing, "~/tools:" + b, dir.path() / "home"), exec_home);
}

TEST(FindTrovikBin, EmptyEntryMeansWorkingDirectoryAndStaysRelative) {
  TempDir dir;
  write_file_with_mode(dir / "trovik", "#!/bin/sh\n", EXECUTABLE);
  fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is changed for the one lookup and
  // put back before the result is checked. The leading ":" makes the first entry empty, and the
  // result is "trovik" with no directory in front.
  fs::current_path(dir.path());
  fs::path found = find_trovik_bin(dir.path() / "none", ":/nonexistent-dir", std::nullopt);
  fs::current_path(before);
  EXPECT_EQ(found, fs::path("trovik"));
}

TEST(FindTrovikBin, NothingFoundWarnsAndGivesBareName) {
  TempDir dir;
  // There are two ways to find nothing: no PATH at all, and a PATH whose only directory lacks the
  // program.
  for (const std::optional<std::string>& path_env :
       {std::optional<std::string>(), std::optional<std::string>(dir.path().string())}) {
    ::testing::internal::CaptureStderr();
    fs::path found = find_trovik_bin(dir.path() / "none", path_env, std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, fs::path("trovik"));
    EXPECT_EQ(err, "Warning: 'trovik' binary not found\n");
  }
}

TEST(LoginShellPath, TakesTrimmedOutputOnSuccessElseFallback) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string script;  // empty: no such shell
    std::string expected;
  };
  // Trimming touches only the two ends: "hello\n /a:/b \n" becomes "hello\n /a:/b", with the inner
  // newline and space kept. Empty output with exit status 0 is a valid answer and does not bring
  // the fallback.
  const Case cases[] = {
      // The arguments reach the shell as given.
      {"echoes its command", "#!/bin/sh\n[ \"$1\" = -l ] && [ \"$2\" = -c ] && echo \"  $3 \"\n",
       "echo $PATH"},
      {"greeting kept", "#!/bin/sh\necho hello\necho ' /a:/b '\n", "hello\n /a:/b"},
      {"empty output", "#!/bin/sh\nexit 0\n", ""},
      {"stderr ignored", "#!/bin/sh\necho noise >&2\necho /x\n", "/x"},
      {"failure", "#!/bin/sh\necho /x\nexit 3\n", "FALLBACK"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "FALLBACK"},
      {"missing", "", "FALLBACK"},
  };
  for (const auto& c : cases) {
    fs::path shell = c.script.empty()
                         ? dir.path() / "missing-shell"
                         : write_file_with_mode(dir / (c.name + ".sh"), c.script, EXECUTABLE);
    // Ten seconds is far more than these scripts need, so a fallback here comes from the exit
    // status, the signal or the failed start.
    EXPECT_EQ(query_login_shell_path(shell.string(), "FALLBACK", std::chrono::seconds(10)),
              c.expected)
        << c.name;
  }
}

TEST(LoginShellPath, HangingShellFallsBackAfterTimeout) {
  TempDir dir;
  // It also leaves a child holding the output pipe open.
  fs::path shell =
      write_file_with_mode(dir / "hang.sh", "#!/bin/sh\nsleep 60 &\nsleep 60\n", EXECUTABLE);
  // The background sleep inherits the output pipe, so ending the shell alone gives no end of file;
  // a reader waiting for that would sit for a minute.
  EXPECT_EQ(query_login_shell_path(shell.string(), "FALLBACK", std::chrono::milliseconds(200)),
            "FALLBACK");
}

}  // namespace
}  // namespace trovik::server
