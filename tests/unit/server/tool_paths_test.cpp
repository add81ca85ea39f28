// Where the runs find their programs: the tool lookup and the login shell's PATH.

#include "server/tool_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovik::server {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "trovik-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  fs::path file(const std::string& relative, const std::string& content, bool executable) {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }

 private:
  fs::path path_;
};

TEST(FindTrovikBin, FixedPathWinsWhateverItIs) {
  TempDir dir;
  fs::create_directory(dir.path() / "fixed");  // a directory is still chosen
  dir.file("bin/trovik", "#!/bin/sh\n", true);
  EXPECT_EQ(find_trovik_bin(dir.path() / "fixed", (dir.path() / "bin").string(), std::nullopt),
            dir.path() / "fixed");
}

TEST(FindTrovikBin, SearchesPathEntriesInOrder) {
  TempDir dir;
  fs::path missing = dir.path() / "none";
  dir.file("a/trovik", "#!/bin/sh\n", false);
  fs::path exec_b = dir.file("b/trovik", "#!/bin/sh\n", true);
  fs::create_directories(dir.path() / "c/trovik");
  fs::path exec_home = dir.file("home/tools/trovik", "#!/bin/sh\n", true);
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
  dir.file("trovik", "#!/bin/sh\n", true);
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  fs::path found = find_trovik_bin(dir.path() / "none", ":/nonexistent-dir", std::nullopt);
  fs::current_path(before);
  EXPECT_EQ(found, fs::path("trovik"));
}

TEST(FindTrovikBin, NothingFoundWarnsAndGivesBareName) {
  TempDir dir;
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
    fs::path shell =
        c.script.empty() ? dir.path() / "missing-shell" : dir.file(c.name + ".sh", c.script, true);
    EXPECT_EQ(query_login_shell_path(shell.string(), "FALLBACK", std::chrono::seconds(10)),
              c.expected)
        << c.name;
  }
}

TEST(LoginShellPath, HangingShellFallsBackAfterTimeout) {
  TempDir dir;
  // It also leaves a child holding the output pipe open.
  fs::path shell = dir.file("hang.sh", "#!/bin/sh\nsleep 60 &\nsleep 60\n", true);
  EXPECT_EQ(query_login_shell_path(shell.string(), "FALLBACK", std::chrono::milliseconds(200)),
            "FALLBACK");
}

}  // namespace
}  // namespace trovik::server
