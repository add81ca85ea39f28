// The privileged step of the install (the script that sudo runs with bash) under faults:
// killed in the middle of its copy, and out of disk space. Either way the installation
// from before keeps working.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/install.hpp"
#include "test_support.hpp"

extern char** environ;

namespace trovik::commands {
namespace {

namespace fs = std::filesystem;
using trovik::testing::read_file;
using trovik::testing::TempDir;
using trovik::testing::write_file;

class InstallFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.lib_dir = root_ / "prefix/lib/trovik";
    config_.bin_path = root_ / "prefix/bin/trovik";
    fs::create_directories(root_ / "prefix");
  }

  // A work directory as the unpacker leaves it: the tool's tree `trovik/`, with `files`
  // more files of `bytes` bytes each beside the program.
  fs::path unpacked(const std::string& version, int files = 0, std::size_t bytes = 16) {
    const fs::path work = root_ / ("work/trovik-install" + std::to_string(++runs_));
    fs::create_directories(work / "trovik/bin");
    fs::create_directories(work / "trovik/share");
    write_file(work / "trovik/bin/trovik", "#!/bin/sh\necho '" + version + "'\n");
    fs::permissions(work / "trovik/bin/trovik",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    for (int i = 0; i < files; ++i) {
      write_file(work / "trovik/share" / std::to_string(i), std::string(bytes, 'x'));
    }
    return work;
  }

  // Starts the privileged step for `work` in a process group of its own.
  pid_t start_install(const fs::path& work) {
    const fs::path script = work.string() + ".sh";
    write_file(script, install_shell_command(config_, work));
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string bash = "/bin/bash";
    std::vector<char*> argv{const_cast<char*>(bash.c_str()), const_cast<char*>(script.c_str()),
                            nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, bash.c_str(), nullptr, &attributes, argv.data(), environ) != 0) {
      pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
  }

  // The exit status of a whole privileged step.
  int install(const fs::path& work) {
    const pid_t pid = start_install(work);
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                             : -1;
  }

  // What the installed tool prints when the user runs it by its link.
  std::string run_installed() const {
    std::string output;
    if (FILE* pipe = ::popen((config_.bin_path.string() + " 2>&1").c_str(), "r")) {
      std::array<char, 256> buffer{};
      while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
      }
      ::pclose(pipe);
    }
    return output;
  }

  fs::path stage_of(const fs::path& work) const {
    return config_.lib_dir.string() + ".new-" + work.filename().string();
  }

  TempDir root_;
  InstallConfig config_;
  int runs_ = 0;
};

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

TEST_F(InstallFaultsTest, CopyKilledHalfWayKeepsThePreviousInstallation) {
  ASSERT_EQ(install(unpacked("trovik 1")), 0);
  ASSERT_EQ(run_installed(), "trovik 1\n");

  constexpr int FILES = 3000;
  for (std::size_t kill_at : {1, FILES / 3, 2 * FILES / 3}) {
    const fs::path work = unpacked("trovik 2", FILES);
    const pid_t pid = start_install(work);
    ASSERT_GT(pid, 0);
    // Killed, with every process of the step, once the copy has got that far.
    bool still_copying = true;
    while (entries_in(stage_of(work) / "share") < kill_at && still_copying) {
      int status = 0;
      still_copying = ::waitpid(pid, &status, WNOHANG) == 0;
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(still_copying) << "the copy was over before the kill at " << kill_at;
    EXPECT_EQ(run_installed(), "trovik 1\n") << "killed after " << kill_at << " files";
    EXPECT_EQ(read_file(config_.lib_dir / "bin/trovik"), "#!/bin/sh\necho 'trovik 1'\n");
  }
  // What a killed step leaves beside the installation does not stand in the next one's way.
  ASSERT_EQ(install(unpacked("trovik 3")), 0);
  EXPECT_EQ(run_installed(), "trovik 3\n");
}

// Runs `body` in a child process with a mount namespace of its own, where `dir` is a
// file system of `size`; answers what the body answered, or "skip: <why>" when this
// machine allows no such mount.
template <class Body>
std::string on_small_file_system(const fs::path& dir, const std::string& size, Body body) {
  return trovik::testing::run_in_child([&]() -> std::string {
    const bool own_namespace = ::unshare(CLONE_NEWNS) == 0 ||
                               (errno == EPERM && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0);
    if (!own_namespace) {
      return std::string("skip: no mount namespace: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      return std::string("skip: cannot mount a small tmpfs: ") + std::strerror(errno);
    }
    return body();
  });
}

TEST_F(InstallFaultsTest, DiskFullKeepsThePreviousInstallation) {
  const fs::path big_work = unpacked("trovik 2", 1, 2 * 1024 * 1024);
  const fs::path first_work = unpacked("trovik 1");
  const auto problems = on_small_file_system(root_ / "prefix", "1m", [&]() -> std::string {
    if (install(first_work) != 0 || run_installed() != "trovik 1\n") {
      return "the first installation failed";
    }
    std::string found;
    if (install(big_work) == 0) {
      found += "the install reported success on a full disk; ";
    }
    if (run_installed() != "trovik 1\n") {
      found += "the previous installation stopped working: " + run_installed() + "; ";
    }
    if (entries_in(config_.lib_dir.parent_path()) != 1) {
      found += "the copy was left beside the installation; ";
    }
    return found;
  });
  if (problems.starts_with("skip: ")) {
    GTEST_SKIP() << problems.substr(6);
  }
  EXPECT_EQ(problems, "");
}

}  // namespace
}  // namespace trovik::commands
