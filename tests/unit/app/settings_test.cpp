#include "settings.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "shell/paths.hpp"
#include "support/environment.hpp"
#include "support/fake_app.hpp"

namespace trovik {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

bool ends_with_os_error(const std::string& text) {
  const auto open = text.rfind(" (os error ");
  return open != std::string::npos && text.back() == ')' &&
         std::all_of(text.begin() + open + 11, text.end() - 1, ::isdigit);
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { app.data_dir = data / testing::APP_IDENTIFIER; }

  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path file = data / testing::APP_IDENTIFIER / "settings.json";
  FakeApp app;
};

TEST_F(SettingsTest, NoFileReadsAsDefaultsAndTheFirstSetCreatesTheDirectories) {
  EXPECT_EQ(settings_path(app), file);
  EXPECT_EQ(read_settings(app), nlohmann::json::object());
  EXPECT_EQ(get_wsl_distro(app), std::nullopt);
  EXPECT_FALSE(get_staging_mode(app));

  EXPECT_EQ(set_wsl_distro(app, ""), std::nullopt);
  EXPECT_EQ(read_file(file), "{\n  \"wsl_distro\": \"\"\n}");
  // The empty text is a stored value, not an absent one.
  EXPECT_EQ(get_wsl_distro(app), "");
}

TEST_F(SettingsTest, WritesTwoSpaceLayoutInByteOrderKeepingOtherKeys) {
  write_file(file, R"({"zeta":[1,{"a":null},[]],"alpha":1.5,"obj":{},"Big":18446744073709551615})");
  ASSERT_EQ(set_wsl_distro(app, "Übuntu \"22\"\n"), std::nullopt);
  ASSERT_EQ(set_staging_mode(app, true), std::nullopt);
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"Big\": 18446744073709551615,\n"
            "  \"alpha\": 1.5,\n"
            "  \"obj\": {},\n"
            "  \"staging_mode\": true,\n"
            "  \"wsl_distro\": \"Übuntu \\\"22\\\"\\n\",\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": null\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_TRUE(get_staging_mode(app));
  EXPECT_EQ(get_wsl_distro(app), "Übuntu \"22\"\n");

  // The order of the calls does not change the order of the keys.
  fs::remove(file);
  ASSERT_EQ(set_staging_mode(app, false), std::nullopt);
  ASSERT_EQ(set_wsl_distro(app, "Debian"), std::nullopt);
  EXPECT_EQ(read_file(file), "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"Debian\"\n}");
}

struct StoredCase {
  const char* name;
  std::string content;
  std::optional<std::string> distro;
  bool staging;
  // The file after set_staging_mode(false): what of the old record a write keeps.
  std::string after_set;
};

TEST_F(SettingsTest, StoredContentDecidesWhatTheGettersAnswerAndWhatAWriteKeeps) {
  const std::string only_staging = "{\n  \"staging_mode\": false\n}";
  const StoredCase cases[] = {
      {"array", "[1,2]", std::nullopt, false, only_staging},
      {"number", "42", std::nullopt, false, only_staging},
      {"text", "\"x\"", std::nullopt, false, only_staging},
      {"true", "true", std::nullopt, false, only_staging},
      {"false", "false", std::nullopt, false, only_staging},
      {"null", "null", std::nullopt, false, only_staging},
      {"empty file", "", std::nullopt, false, only_staging},
      {"malformed", "{\"wsl_distro\":", std::nullopt, false, only_staging},
      {"stray text after the object", R"({"wsl_distro":"a","staging_mode":true} x)", std::nullopt,
       false, only_staging},
      {"two values", R"({"staging_mode":true} {})", std::nullopt, false, only_staging},
      {"byte-order mark", "\xEF\xBB\xBF{\"wsl_distro\":\"a\",\"staging_mode\":true}", std::nullopt,
       false, only_staging},
      {"not UTF-8", "{\"wsl_distro\":\"a\xFF\",\"k\":1}", std::nullopt, false, only_staging},
      {"white space around", " \n\t{\"staging_mode\":true,\"wsl_distro\":\"a\"}\r\n ", "a", true,
       "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"a\"\n}"},
      {"mistyped values", R"({"staging_mode":"true","wsl_distro":5})", std::nullopt, false,
       "{\n  \"staging_mode\": false,\n  \"wsl_distro\": 5\n}"},
      {"staging as a number", R"({"staging_mode":1})", std::nullopt, false, only_staging},
      {"staging null", R"({"staging_mode":null})", std::nullopt, false, only_staging},
      // Too deep to copy or write back: unreadable, like malformed text.
      {"nested 200,000 levels deep",
       "{\"wsl_distro\":\"a\",\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
       std::nullopt, false, only_staging},
      {"repeated key keeps the last", R"({"wsl_distro":"a","x":1,"wsl_distro":"b"})", "b", false,
       "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"b\",\n  \"x\": 1\n}"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    EXPECT_EQ(get_wsl_distro(app), c.distro) << c.name;
    EXPECT_EQ(get_staging_mode(app), c.staging) << c.name;
    EXPECT_EQ(set_staging_mode(app, false), std::nullopt) << c.name;
    EXPECT_EQ(read_file(file), c.after_set) << c.name;
  }
}

TEST_F(SettingsTest, NotARegularFileReadsAsEmptyAndCannotBeWritten) {
  fs::create_directories(file);
  EXPECT_EQ(read_settings(app), nlohmann::json::object());
  EXPECT_EQ(set_wsl_distro(app, "a"), "Is a directory (os error 21)");

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Must not wait for a writer.
  EXPECT_EQ(read_settings(app), nlohmann::json::object());
}

TEST_F(SettingsTest, DirectoryThatCannotBeCreatedRejectsWithItsError) {
  write_file(data, "a file where the data directory should be");
  const auto error = set_staging_mode(app, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Not a directory (os error 20)");
  EXPECT_EQ(read_file(data), "a file where the data directory should be");
}

// The following cases run in a child process, where permissions apply even when the
// tests run as root (the child then takes an unprivileged user id).
class SettingsPermissionTest : public SettingsTest {
 protected:
  void SetUp() override {
    fs::create_directories(file.parent_path());
    // The unprivileged child must reach the data directory: only its own permissions and
    // the file's may stand in the way.
    for (const auto& dir : {tmp.path(), data}) {
      fs::permissions(dir, fs::perms(0755));
    }
    if (::geteuid() == 0) {
      ASSERT_EQ(
          ::chown(file.parent_path().c_str(), testing::UNPRIVILEGED_ID, testing::UNPRIVILEGED_ID),
          0);
    }
  }

  // Both setters' answers, as "distro error | staging error".
  std::string set_both_unprivileged() {
    return testing::run_in_child(
        [this] {
          return set_wsl_distro(app, "new").value_or("ok") + " | " +
                 set_staging_mode(app, true).value_or("ok");
        },
        /*unprivileged=*/true);
  }
};

TEST_F(SettingsPermissionTest, ReadOnlyFileRejectsAndKeepsItsContent) {
  const std::string old = R"({"wsl_distro":"old"})";
  write_file(file, old);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), testing::UNPRIVILEGED_ID, testing::UNPRIVILEGED_ID), 0);
  }
  // The directory is writable, so only the file's own permissions stand in the way.
  EXPECT_EQ(set_both_unprivileged(),
            "Permission denied (os error 13) | Permission denied (os error 13)");
  EXPECT_EQ(read_file(file), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(SettingsPermissionTest, MissingFileInAReadOnlyDirectoryRejects) {
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0555), 0);
  const auto result = set_both_unprivileged();
  EXPECT_EQ(result, "Permission denied (os error 13) | Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsPermissionTest, WritableFileInADirectoryThatTakesNoNewFilesIsRewrittenInPlace) {
  write_file(file, R"({"keep":1})");
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0555), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), testing::UNPRIVILEGED_ID, testing::UNPRIVILEGED_ID), 0);
  }
  EXPECT_EQ(set_both_unprivileged(), "ok | ok");
  EXPECT_EQ(read_file(file),
            "{\n  \"keep\": 1,\n  \"staging_mode\": true,\n  \"wsl_distro\": \"new\"\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

// Sets the immutable attribute of a directory for as long as it lives.
class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
      int immutable = flags_ | FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0;
    }
  }
  ~ImmutableDirectory() {
    if (set_) {
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool set() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

TEST_F(SettingsTest, WritableFileInAnImmutableDirectoryIsRewrittenInPlace) {
  write_file(file, R"({"keep":1})");
  ImmutableDirectory immutable(file.parent_path());
  if (!immutable.set()) {
    GTEST_SKIP() << "the file system or the process cannot make a directory immutable";
  }
  EXPECT_EQ(set_wsl_distro(app, "new"), std::nullopt);
  EXPECT_EQ(set_staging_mode(app, true), std::nullopt);
  EXPECT_EQ(read_file(file),
            "{\n  \"keep\": 1,\n  \"staging_mode\": true,\n  \"wsl_distro\": \"new\"\n}");
}

TEST_F(SettingsTest, WriteThatFailsHalfWayKeepsTheOldFileWhole) {
  const std::string old = "{\n  \"keep\": \"every byte of this\",\n  \"staging_mode\": false\n}";
  write_file(file, old);
  const auto error = testing::run_in_child([this] {
    // Files may grow to a few bytes only: the new content cannot be written whole.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return set_staging_mode(app, true).value_or("ok");
  });
  EXPECT_EQ(error, "File too large (os error 27)");
  EXPECT_TRUE(ends_with_os_error(error));
  EXPECT_EQ(read_file(file), old);
  // No half-written file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

// Two hundred writers killed at random moments. It runs in the plain build only (the
// sanitizer presets leave it out): a sanitized process forks slowly, and what it checks
// is the same.
TEST_F(SettingsTest, WriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  // Values large enough that a write takes a while, so that the kills fall inside it.
  const std::string values[] = {std::string(256 * 1024, 'a'), std::string(256 * 1024, 'b')};
  std::string texts[2];
  for (int i : {1, 0}) {
    ASSERT_EQ(set_wsl_distro(app, values[i]), std::nullopt);
    texts[i] = read_file(file);
  }
  // A writer in a child process of its own, killed `delay` after it was started (never
  // without a delay); answers how long it lived.
  const auto write_killed_after = [&](const std::string& value,
                                      std::optional<std::chrono::microseconds> delay) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(set_wsl_distro(app, value) ? 1 : 0);
    }
    if (delay) {
      std::this_thread::sleep_until(started + *delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::chrono::steady_clock::now() - started;
  };
  // A whole write, from the fork to the child's end, sets the range of the kills.
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      write_killed_after(values[1], std::nullopt));
  ASSERT_EQ(read_file(file), texts[1]);

  std::mt19937 random(20);
  std::uniform_int_distribution<long> delay(0, 2 * whole.count());
  int kept_old = 0;
  int got_new = 0;
  for (int round = 0; round < 200; ++round) {
    const int before = read_file(file) == texts[0] ? 0 : 1;
    write_killed_after(values[1 - before], std::chrono::microseconds(delay(random)));
    const std::string after = read_file(file);
    ASSERT_TRUE(after == texts[0] || after == texts[1])
        << "round " << round << ": " << after.size() << " bytes";
    const int now = after == texts[0] ? 0 : 1;
    (now == before ? kept_old : got_new) += 1;
    // The program starts with what the file holds.
    EXPECT_EQ(get_wsl_distro(app), values[now]);
    // A killed writer cannot take its temporary file away; clear them for the next round.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path() != file) {
        fs::remove(entry.path());
      }
    }
  }
  // The kills fell both before and after the new file took the old one's place.
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(got_new, 0);
}

TEST_F(SettingsTest, RewriteKeepsTheFilesPermissionsAndALinkStaysALink) {
  write_file(file, "{}");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(set_staging_mode(app, true), std::nullopt);
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const fs::path kept = tmp.path() / "dotfiles" / "trovik-settings.json";
  write_file(kept, R"({"wsl_distro":"linked"})");
  fs::remove(file);
  fs::create_symlink(kept, file);
  EXPECT_EQ(get_wsl_distro(app), "linked");
  ASSERT_EQ(set_staging_mode(app, true), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(read_file(kept), "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"linked\"\n}");
}

TEST_F(SettingsTest, NewFileGetsTheUsualPermissionsLessTheUmask) {
  const mode_t old_mask = ::umask(027);
  const auto error = set_staging_mode(app, true);
  ::umask(old_mask);
  ASSERT_EQ(error, std::nullopt);
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(file.parent_path()).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(SettingsWithoutDataDir, ReadsAsEmptyAndWritesFail) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to take a user id without a user database entry";
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const auto result = testing::run_in_child([] {
    constexpr uid_t unknown = 54321;
    if (::getpwuid(unknown) != nullptr || ::setuid(unknown) != 0) {
      return std::string("cannot take an unknown user id");
    }
    // The handle's directory by the program's own rule, which finds none here.
    FakeApp app;
    if (const auto dir = shell::user_data_dir()) {
      app.data_dir = *dir / testing::APP_IDENTIFIER;
    }
    return std::string(settings_path(app) ? "path" : "no path") + " | " +
           read_settings(app).dump() + " | " + (get_staging_mode(app) ? "true" : "false") + " | " +
           set_staging_mode(app, true).value_or("ok");
  });
  EXPECT_EQ(result, "no path | {} | false | no app data dir");
}

}  // namespace
}  // namespace trovik
