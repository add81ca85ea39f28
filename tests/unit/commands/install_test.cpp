/*
 * Runs the whole install from download to verification against a local release host and a fake
 * sudo, then compares the returned error, the event lines and the files left behind. A test
 * publishes a signed archive, may spoil it or change the configuration, and then installs. The
 * fake sudo is steered by files in its own directory and leaves there what it received, such as
 * its arguments, environment and input. Tests that install several times usually make a new app
 * for each round so that events do not add up. Near the end, one test uses the real sudo if the
 * environment allows it, and the last one runs the generated shell command directly.
 */
#include "commands/install.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "archive_builder.hpp"
#include "common/child_process.hpp"
#include "common/exec_path.hpp"
#include "release_host.hpp"
#include "test_support.hpp"

namespace trovik::commands {
namespace {

using M = trovik::testing::ArchiveMember;
using trovik::testing::event_lines;
using trovik::testing::FakeApp;
using trovik::testing::make_app;
using trovik::testing::read_file;
using trovik::testing::ReleaseHost;
using trovik::testing::run_or_fail;
using trovik::testing::ScopedEnv;
using trovik::testing::TempDir;
using trovik::testing::write_file;
using trovik::testing::write_tar_gz;

// Quotes, a variable, backquotes, a semicolon, a backslash and spaces would be changed or acted on
// if the password ever passed through a shell unquoted.
constexpr const char* PASSWORD = "s3cret 'quoted\" $HOME; `x` \\ end";

// The tool is a script that prints its version. The verification step reports that output, so the
// version given here comes back in the "Verified:" line and tells one installation from another.
std::vector<M> tool_members(const std::string& version) {
  return {M::dir("trovik/"), M::dir("trovik/bin/"),
          M::file("trovik/bin/trovik", "#!/bin/sh\necho '" + version + "'\n", 0755)};
}

// A release host, an install prefix, a work root and a fake sudo, all under one
// temporary directory; the archives are signed with minisign keys made for the suite.
class InstallTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite. The option -W creates them without a password, so that
  // signing never stops to ask for one. The second pair lets a test sign with a key the
  // configuration does not hold.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    const auto d = keys_->path().string();
    run_or_fail("minisign -G -W -p " + d + "/release.pub -s " + d + "/release.key");
    run_or_fail("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key");
  }
  static void TearDownTestSuite() { keys_.reset(); }

  void SetUp() override {
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "sudo");
    std::filesystem::create_directories(root_ / "published");
    // The newline belongs to the expected input, because the password is sent to sudo as a line.
    write_file(root_ / "sudo/expected-stdin", std::string(PASSWORD) + "\n");
    ::setenv("FAKE_SUDO_DIR", (root_ / "sudo").c_str(), 1);
    // The three placeholders take the channel, the system and the processor, giving for example
    // /channels/stable/trovik-linux-x64.tar.gz. The path must agree with archive_path(), which
    // names linux-x64 outright.
    config_.release_url = host_.url() + "/channels/{}/trovik-{}-{}.tar.gz";
    config_.release_public_key = read_file(keys_->path() / "release.pub");
    config_.lib_dir = root_ / "prefix/lib/trovik";
    config_.bin_path = root_ / "prefix/bin/trovik";
    config_.work_root = root_ / "work";
    config_.sudo_program = std::string(TROVIK_FIXTURES_DIR) + "/fake-sudo";
  }
  void TearDown() override { ::unsetenv("FAKE_SUDO_DIR"); }

  static std::string archive_path(const std::string& channel) {
    return "/channels/" + channel + "/trovik-linux-x64.tar.gz";
  }

  // Builds, signs and serves the channel's archive.
  void publish(const std::string& channel, const std::vector<M>& members,
               const std::string& key = "release", bool legacy = false,
               bool announce_length = true) {
    // The archive must be complete before it is signed, since the signature covers the file's
    // bytes. Both files are then read back and served, the signature under the archive's path with
    // ".minisig" added. Publishing a channel again replaces both.
    const auto file = root_ / "published" / (channel + ".tar.gz");
    ASSERT_TRUE(write_tar_gz(file, members));
    run_or_fail(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                (keys_->path() / (key + ".key")).string() + " -m " + file.string());
    host_.put(archive_path(channel), read_file(file), announce_length);
    host_.put(archive_path(channel) + ".minisig", read_file(file.string() + ".minisig"));
  }

  // Runs the install task to its end with the fixture's present configuration, so changes to
  // config_ must be made before the call. No value means success, and a string is the error shown
  // to the user.
  CommandError install(const std::string& channel, const std::string& password = PASSWORD) {
    return app_->run(install_trovik_from_channel(app_, password, channel, config_));
  }

  // These events come before the first byte of the archive arrives, so a run that fails in the
  // download has them and nothing more.
  std::vector<std::string> head_events(const std::string& channel) const {
    return {"progress 2 Detecting platform...", "output Platform detected: linux/x64",
            "progress 3 Preparing...",
            "output Downloading from " + host_.url() + archive_path(channel)};
  }

  // The events without the download's percentages, which depend on how the body arrives.
  std::vector<std::string> events_without_download() const {
    auto events = event_lines(app_->events());
    std::erase_if(events, [](const std::string& e) { return e.ends_with(" Downloading..."); });
    return events;
  }

  // The order of the entries is unspecified, so tests take element 0 only after asserting that
  // there is exactly one.
  std::vector<std::filesystem::path> work_dirs() const {
    std::vector<std::filesystem::path> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "work")) {
      dirs.push_back(entry.path());
    }
    return dirs;
  }

  static inline std::unique_ptr<TempDir> keys_;
  TempDir root_;
  ReleaseHost host_;
  std::shared_ptr<FakeApp> app_ = make_app({.workers = 0});
  InstallConfig config_;
};

// The values fit 5 + 65 * received / total with the fraction cut off: 10 of 1000 gives 5.65, so 5,
// and 500 of 1000 gives 37.5, so 37. With 1000 of 10 the result would be 6505, which is held at
// 255.
TEST(DownloadPercent, FollowsTheWorkedExample) {
  EXPECT_EQ(download_percent(10, 1000), 5);
  EXPECT_EQ(download_percent(500, 1000), 37);
  EXPECT_EQ(download_percent(1000, 1000), 70);
  // More than announced is not cut at 70 but at the payload's limit.
  EXPECT_EQ(download_percent(1000, 10), 255);
}

TEST_F(InstallTest, FailedDownloadsStopBeforeAnythingIsWritten) {
  // Nothing published: the host answers 404.
  EXPECT_EQ(install("stable"), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(event_lines(app_->events()), head_events("stable"));
  // The work directory is made before the download and stays after a failure. It is empty here
  // because a 404 answer must not leave an archive file.
  ASSERT_EQ(work_dirs().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(work_dirs()[0]));

  // No host at all: the client's own text.
  config_.release_url = "http://127.0.0.1:1/channels/{}/trovik-{}-{}.tar.gz";
  const auto error = install("stable");
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Download failed: ")) << *error;
  EXPECT_FALSE(error->starts_with("Download failed: HTTP")) << *error;
  // The app was not renewed, so this list holds the events of both failed runs.
  for (const auto& event : event_lines(app_->events()))
    EXPECT_NE(event, "done true");
}

TEST_F(InstallTest, FailsWhenTheWorkDirectoryCannotBeMade) {
  // The work root itself is not created by the install. The failure comes before platform
  // detection is announced, hence no events at all.
  config_.work_root = root_ / "missing";
  const auto error = install("stable");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "Failed to create temp dir: No such file or directory (os error 2)");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(InstallTest, RefusesAnArchiveWhoseSignatureDoesNotHold) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error_start;
  };
  // The cases capture this path by reference and run later, each on top of a correctly signed
  // release that the loop publishes first. A case therefore spoils just one thing.
  const std::string stable = archive_path("stable");
  const Case cases[] = {
      {"no signature", [&] { host_.remove(stable + ".minisig"); },
       "Signature download failed: HTTP 404 Not Found"},
      {"signed with another key", [&] { publish("stable", tool_members("v"), "other"); },
       "Signature check failed: Signature key id "},
      {"archive changed after signing",
       [&] {
         // Only the served archive is replaced. The signature on the host still belongs to the
         // archive without the extra member, so key and format are right and only the content
         // differs.
         auto tampered = tool_members("v");
         tampered.push_back(M::file("trovik/extra", "slipped in"));
         ASSERT_TRUE(write_tar_gz(root_ / "tampered.tar.gz", tampered));
         host_.put(stable, read_file(root_ / "tampered.tar.gz"));
       },
       "Signature check failed: Signature verification failed"},
      {"not a signature", [&] { host_.put(stable + ".minisig", "hello"); },
       "Signature check failed: Invalid signature"},
      {"a signature file far too large",
       [&] { host_.put(stable + ".minisig", std::string(1024 * 1024, 'x')); },
       "Signature download failed: response larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app and an emptied work root let the event list and the directory count below describe
    // this case alone.
    app_ = make_app({.workers = 0});
    for (const auto& dir : work_dirs())
      std::filesystem::remove_all(dir);
    publish("stable", tool_members("v"));
    c.prepare();
    const auto error = install("stable");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
    auto expected = head_events("stable");
    // The signature is fetched and checked after the archive has arrived, so even a missing
    // signature leaves this line as the last event.
    expected.push_back("output Download complete");
    EXPECT_EQ(events_without_download(), expected);
    // Nothing was unpacked, let alone installed.
    ASSERT_EQ(work_dirs().size(), 1u);
    // The archive is already on disk when the signature is refused, but the directory it would
    // unpack to must not exist.
    EXPECT_TRUE(std::filesystem::exists(work_dirs()[0] / "trovik.tar.gz"));
    EXPECT_FALSE(std::filesystem::exists(work_dirs()[0] / "trovik"));
    EXPECT_FALSE(std::filesystem::exists(config_.lib_dir));
  }
}

// Random bytes do not compress, so the archive arrives in many chunks.
std::string incompressible(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes)
    byte = static_cast<char>(random());
  return bytes;
}

// Lists the events from the end of the download to success, assuming that the privileged step
// prints nothing itself. A test joins it to head_events() to get the full sequence without
// download percentages.
std::vector<std::string> success_tail(const InstallConfig& config, const std::string& version) {
  return {"output Download complete",
          "progress 72 Extracting...",
          "output Extracting tarball...",
          "output Extraction complete",
          "progress 82 Installing...",
          "output Installing to " + config.lib_dir.string() + "...",
          "progress 94 Installing...",
          "output Symlink created at " + config.bin_path.string(),
          "progress 97 Verifying...",
          "output Verified: " + version,
          "progress 99 Cleaning up...",
          "progress 100 Done!",
          "output Trovik CLI installed successfully!",
          "done true"};
}

TEST_F(InstallTest, InstallsFromEitherChannel) {
  struct Case {
    std::string channel;
    bool legacy_signature;
    bool announce_length;
  };
  // The two rounds differ in signature format and announced length as well as in channel, so
  // between them they cover both forms of each.
  for (const Case& c : {Case{"stable", false, true}, Case{"beta", true, false}}) {
    SCOPED_TRACE(c.channel);
    app_ = make_app({.workers = 0});
    auto members = tool_members("trovik " + c.channel);
    members.push_back(M::file("trovik/share/blob", incompressible(200 * 1024)));
    // This member points above the directory it is unpacked in. The install must still succeed,
    // without writing it.
    members.push_back(M::file("../outside-work-dir", "must not be written"));
    publish(c.channel, members, "release", c.legacy_signature, c.announce_length);

    ASSERT_EQ(install(c.channel), std::nullopt);

    auto expected = head_events(c.channel);
    const auto tail = success_tail(config_, "trovik " + c.channel);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(events_without_download(), expected);

    std::vector<int> percents;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "install://progress" && payload.at("stage") == "Downloading...") {
        percents.push_back(payload.at("percent").get<int>());
      }
    }
    // The download stage runs from 5 to 70 percent. Without an announced length there is no total
    // to divide by, and no percentage is sent for that stage.
    if (c.announce_length) {
      ASSERT_GT(percents.size(), 1u);
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
      EXPECT_GE(percents.front(), 5);
      EXPECT_EQ(percents.back(), 70);
    } else {
      EXPECT_TRUE(percents.empty());
    }

    EXPECT_EQ(std::filesystem::read_symlink(config_.bin_path), config_.lib_dir / "bin/trovik");
    EXPECT_EQ(read_file(config_.lib_dir / "share/blob").size(), 200u * 1024);
    // A successful run removes its work directory. An entry written one level above that directory
    // would also show up in this list.
    EXPECT_TRUE(work_dirs().empty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "work/../outside-work-dir"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "outside-work-dir"));
  }
  // The host is kept across both rounds, so its request list still holds the beta path.
  const auto requested = host_.requested();
  EXPECT_NE(std::find(requested.begin(), requested.end(), archive_path("beta")), requested.end());
}

// Only the archive is redirected. The signature stays at its first address, so the check has to
// work with a body that came from somewhere else.
TEST_F(InstallTest, FollowsTheReleaseHostsRedirect) {
  publish("stable", tool_members("trovik 1"));
  host_.put("/storage/archive", read_file(root_ / "published/stable.tar.gz"));
  host_.redirect(archive_path("stable"), "/storage/archive");
  ASSERT_EQ(install("stable"), std::nullopt);
  EXPECT_EQ(event_lines(app_->events()).back(), "done true");
}

// Sorting is needed because a directory is listed in no fixed order and the result is compared as
// a whole vector.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(InstallTest, ReplacesAPreviousInstallationOrKeepsItWhenTheCopyFails) {
  publish("stable", tool_members("trovik 1"));
  ASSERT_EQ(install("stable"), std::nullopt);
  publish("stable", tool_members("trovik 2"));
  ASSERT_EQ(install("stable"), std::nullopt);
  EXPECT_NE(read_file(config_.lib_dir / "bin/trovik").find("trovik 2"), std::string::npos);
  // The exact listings show that replacing an installation leaves neither a staged copy nor a
  // set-aside old one beside it.
  EXPECT_EQ(names_in(root_ / "prefix/lib"), std::vector<std::string>{"trovik"});
  EXPECT_EQ(names_in(root_ / "prefix/bin"), std::vector<std::string>{"trovik"});

  // An archive without the "trovik" directory cannot be copied: the run fails and the
  // installation from before keeps working.
  app_ = make_app({.workers = 0});
  publish("stable", {M::dir("other/"), M::file("other/bin/trovik", "#!/bin/sh\n", 0755)});
  const auto error = install("stable");
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Install failed: ")) << *error;
  EXPECT_NE(error->find("trovik"), std::string::npos) << *error;
  // Reading through the link shows both that the link still resolves and that it leads to the
  // second version.
  EXPECT_NE(read_file(config_.bin_path).find("trovik 2"), std::string::npos);
  EXPECT_EQ(names_in(root_ / "prefix/lib"), std::vector<std::string>{"trovik"});
  EXPECT_EQ(names_in(root_ / "prefix/bin"), std::vector<std::string>{"trovik"});
  for (const auto& event : event_lines(app_->events()))
    EXPECT_NE(event, "done true");
  // The failed run leaves its work directory, with the archive and what it unpacked.
  ASSERT_EQ(work_dirs().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(work_dirs()[0] / "other/bin/trovik"));
}

// The variables of the program's own environment that decide sudo's language: the ones
// given are set, the others unset, and all are restored when the guard goes.
class LocaleEnvironment {
 public:
  // Each of the four names is looked up in the given pairs. One that is found is set to its text,
  // and one that is not is unset: with only LANG given, LC_ALL, LC_MESSAGES and LANGUAGE are
  // removed for the guard's lifetime. A name outside the list is ignored.
  explicit LocaleEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
    for (const char* name : NAMES) {
      std::optional<std::string> value;
      for (const auto& [given, text] : values) {
        if (std::string_view(given) == name)
          value = text;
      }
      guards_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }

 private:
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// Each item must end in a NUL, as in a recorded environment: "A=1\0B=2\0" gives two items. Text
// after the last NUL is dropped, and an empty text gives no items.
std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\0', from)) != std::string::npos; from = at + 1)
    items.push_back(text.substr(from, at - from));
  return items;
}

// Whatever language the user runs the program in, sudo answers in the texts that the
// replay filters and the failure check looks for.
TEST_F(InstallTest, AWrongPasswordIsReportedAfterSudosLinesInEveryLanguage) {
  const std::vector<std::vector<std::pair<const char*, const char*>>> environments = {
      {},
      {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de:en"}},
      {{"LC_ALL", "de_DE.UTF-8"}},
      {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}},
  };
  publish("stable", tool_members("trovik 1"));
  for (const auto& environment : environments) {
    SCOPED_TRACE(environment.empty() ? "no locale" : environment[0].second);
    // The guard has to stay alive during the install, because the child's environment is derived
    // from the program's own.
    LocaleEnvironment locale(environment);
    app_ = make_app({.workers = 0});
    for (const auto& dir : work_dirs())
      std::filesystem::remove_all(dir);

    EXPECT_EQ(install("stable", "wrong"), "Incorrect password. Please try again.");
    auto expected = head_events("stable");
    for (const char* event :
         {"output Download complete", "progress 72 Extracting...", "output Extracting tarball...",
          "output Extraction complete", "progress 82 Installing..."}) {
      expected.push_back(event);
    }
    expected.push_back("output Installing to " + config_.lib_dir.string() + "...");
    // The two prompts, the first with "Sorry, try again." on its line, are dropped.
    expected.push_back("output sudo: no password was provided");
    // These lines must be replayed as events before the error is returned, although the error
    // itself is a fixed sentence and not sudo's text.
    expected.push_back("output sudo: 1 incorrect password attempt");
    EXPECT_EQ(events_without_download(), expected);
    EXPECT_FALSE(std::filesystem::exists(config_.bin_path));
    ASSERT_EQ(work_dirs().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(work_dirs()[0] / "trovik/bin/trovik"));

    // The fake sudo's record of its environment is sorted first, because the binary searches below
    // need sorted input.
    auto env = split_at_nul(read_file(root_ / "sudo/env"));
    std::sort(env.begin(), env.end());
    for (const char* wanted : {"SUDO_PROMPT=Password:", "LC_ALL=C", "LANG=C"}) {
      EXPECT_TRUE(std::binary_search(env.begin(), env.end(), wanted)) << wanted;
    }
    // Nothing else of the user's environment is taken away.
    EXPECT_TRUE(
        std::binary_search(env.begin(), env.end(), "FAKE_SUDO_DIR=" + (root_ / "sudo").string()));
    for (const auto& entry : env) {
      // The variable must be gone and not just emptied, since an empty one would still begin with
      // this prefix.
      EXPECT_FALSE(entry.starts_with("LANGUAGE=")) << entry;
    }
  }
}

TEST_F(InstallTest, ThePasswordReachesSudosInputAndNothingElse) {
  // The empty password is a case of its own: sudo must then receive a single newline, not an empty
  // input.
  for (const std::string& password : {std::string(PASSWORD), std::string()}) {
    SCOPED_TRACE(password);
    app_ = make_app({.workers = 0});
    write_file(root_ / "sudo/expected-stdin", password + "\n");
    publish("stable", tool_members("trovik 1"));
    ASSERT_EQ(install("stable", password), std::nullopt);

    EXPECT_EQ(read_file(root_ / "sudo/stdin"), password + "\n");
    // Exactly "-S", "bash", "-c" and the command, which holds no outside input.
    const auto argv = read_file(root_ / "sudo/argv");
    // The length is given because the text contains NULs and would otherwise end at the first one:
    // 3 bytes for "-S", 5 for "bash" and 3 for "-c", each with its NUL, make 11.
    const std::string fixed("-S\0bash\0-c\0", 11);
    ASSERT_TRUE(argv.starts_with(fixed));
    const auto command = argv.substr(fixed.size());
    EXPECT_TRUE(command.starts_with("set -e\n"));
    // The single NUL is the one that ends the command, so no further argument follows it.
    EXPECT_EQ(std::count(command.begin(), command.end(), '\0'), 1);
    // An empty text is found at position 0 of any string, so these searches would fail for the
    // empty password without meaning anything.
    if (!password.empty()) {
      EXPECT_EQ(argv.find(password), std::string::npos);
      EXPECT_EQ(read_file(root_ / "sudo/env").find(password), std::string::npos);
      for (const auto& [name, payload] : app_->events()) {
        // Only the plain beginning of the password is searched for, because dump() escapes quotes
        // and backslashes and the whole text would not be found even if it were there.
        EXPECT_EQ(payload.dump().find("s3cret"), std::string::npos) << name;
      }
    }
  }
}

// The test's runtime has one thread: were the wait for sudo to hold it, nothing else on it
// could run, and the fake sudo would never be released.
TEST_F(InstallTest, WaitingForSudoLeavesTheRuntimeFree) {
  publish("stable", tool_members("trovik 1"));
  write_file(root_ / "sudo/hold", "");
  // The install runs beside a second task that is given the fake sudo's argument record and its
  // release file. Both share the one thread, so the test can finish only if the install yields
  // while sudo is held.
  const auto result =
      app_->run_beside(install_trovik_from_channel(app_, PASSWORD, "stable", config_),
                       trovik::testing::release_when(root_ / "sudo/argv", root_ / "sudo/release"));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(event_lines(app_->events()).back(), "done true");
}

TEST_F(InstallTest, ReplaysWhatThePrivilegedStepPrinted) {
  publish("stable", tool_members("trovik 1"));
  // Standard output of white space alone still gives one (empty) line.
  write_file(root_ / "sudo/stdout", " \n\t\n");
  ASSERT_EQ(install("stable"), std::nullopt);
  const auto events = event_lines(app_->events());
  const auto at = std::find(events.begin(), events.end(), "progress 94 Installing...");
  ASSERT_NE(at, events.end());
  // The replayed line stands between the start of the install and the 94 percent step, so output
  // is passed on before progress moves ahead.
  EXPECT_EQ(*(at - 1), "output ");
  EXPECT_EQ(*(at - 2), "output Installing to " + config_.lib_dir.string() + "...");

  // A failure with nothing on standard error.
  write_file(root_ / "sudo/fail-silently", "");
  // The prefix is kept even when there is no error text to add, so the message ends in a space.
  EXPECT_EQ(install("stable"), "Install failed: ");
}

// The script exits with 1 when it is run for verification. By then the files are in place, so the
// result is a warning and the cleanup and success events still follow.
TEST_F(InstallTest, AToolThatCannotBeVerifiedStillCompletesTheInstall) {
  publish("stable", {M::dir("trovik/"), M::file("trovik/bin/trovik", "#!/bin/sh\nexit 1\n", 0755)});
  ASSERT_EQ(install("stable"), std::nullopt);
  const auto events = event_lines(app_->events());
  // Guards the step back of five elements below, which would be undefined on a shorter list.
  ASSERT_GE(events.size(), 5u);
  const std::vector<std::string> last(events.end() - 5, events.end());
  EXPECT_EQ(last,
            (std::vector<std::string>{
                "output Warning: could not verify binary, but install may still have succeeded",
                "progress 99 Cleaning up...", "progress 100 Done!",
                "output Trovik CLI installed successfully!", "done true"}));
}

TEST_F(InstallTest, FailsWhenSudoCannotBeStarted) {
  publish("stable", tool_members("trovik 1"));
  // The download, the signature check and the unpacking all succeed first, so the error comes from
  // starting the program. It is worded differently from the failure of a sudo that did run.
  config_.sudo_program = root_ / "no-such-sudo";
  EXPECT_EQ(install("stable"), "Failed to run install: No such file or directory (os error 2)");
}

// The system's own sudo, once for real. It runs only when TROVIK_SUDO_TEST_USER names the
// user who runs the tests and TROVIK_SUDO_TEST_PASSWORD holds that user's password (a user
// whom sudo asks for one), since a test must never set up users or sudo rights itself:
//
//   TROVIK_SUDO_TEST_USER=$USER TROVIK_SUDO_TEST_PASSWORD=... ctest --preset default -R RealSudo
//
// The install goes into a prefix under the test's own directory, removed again through sudo.
TEST_F(InstallTest, RealSudoTellsAWrongPasswordAndInstallsWithTheRightOne) {
  const char* user = ::getenv("TROVIK_SUDO_TEST_USER");
  const char* password = ::getenv("TROVIK_SUDO_TEST_PASSWORD");
  const passwd* me = ::getpwuid(::getuid());
  // The null checks come first, since comparing or reading through any of these pointers would be
  // undefined. The account is taken from the real user id, so the variable must name the user who
  // runs the tests.
  if (user == nullptr || password == nullptr || me == nullptr || user != std::string(me->pw_name))
    GTEST_SKIP() << "TROVIK_SUDO_TEST_USER and TROVIK_SUDO_TEST_PASSWORD do not name this user";
  const char* path = ::getenv("PATH");
  if (!posix::find_executable("sudo", path ? path : ""))
    GTEST_SKIP() << "no sudo on PATH";
  config_.sudo_program = "sudo";
  // sudo must answer in the texts that are looked for, whatever the user's language.
  LocaleEnvironment locale({{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de:en"}});
  // sudo may remember an earlier successful login. Without dropping that, it could accept the
  // wrong password below without asking for one.
  const auto forget = [] { (void)posix::run_child({"sudo", "-k"}); };
  forget();
  publish("stable", tool_members("trovik real"));

  EXPECT_EQ(install("stable", "not the password"), "Incorrect password. Please try again.");
  for (const auto& event : event_lines(app_->events())) {
    // No prompt is replayed.
    EXPECT_EQ(event.find("Password:"), std::string::npos) << event;
    EXPECT_EQ(event.find("[sudo]"), std::string::npos) << event;
  }
  EXPECT_FALSE(std::filesystem::exists(config_.bin_path));

  app_ = make_app({.workers = 0});
  // The result is stored and checked only after the cleanup. The files were installed through
  // sudo, so the test's own user may be unable to delete them with the temporary directory.
  const auto result = install("stable", password);
  if (std::filesystem::exists(root_ / "prefix")) {
    (void)posix::run_child({"sudo", "-S", "rm", "-rf", "--", (root_ / "prefix").string()},
                           posix::ChildInput::given(std::string(password) + "\n"));
  }
  // Drops the login that the right password has just created, so that the test leaves no
  // remembered sudo rights behind.
  forget();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(event_lines(app_->events()).back(), "done true");
  const auto events = event_lines(app_->events());
  EXPECT_NE(std::find(events.begin(), events.end(), "output Verified: trovik real"), events.end());
}

// The command is run by bash as the current user, without sudo. An apostrophe, spaces, a variable
// and backquotes in the paths must all arrive literally, or the link and the tool would end up
// elsewhere.
TEST(InstallShellCommand, HandlesPathsThatAShellWouldReadSpecially) {
  TempDir dir;
  InstallConfig config;
  config.lib_dir = dir / "it's lib/trovik";
  config.bin_path = dir / "bin $HOME `x`/trovik";
  std::filesystem::create_directories(dir / "trovik-install1/trovik/bin");
  write_file(dir / "trovik-install1/trovik/bin/trovik", "tool");
  // Writing the command to a file keeps the shell used by run_or_fail from interpreting it first,
  // so only the command's own quoting is tested.
  write_file(dir / "command", install_shell_command(config, dir / "trovik-install1"));
  run_or_fail("bash " + (dir / "command").string());
  EXPECT_EQ(read_file(config.bin_path), "tool");
  EXPECT_EQ(std::filesystem::read_symlink(config.bin_path), config.lib_dir / "bin/trovik");
}

}  // namespace
}  // namespace trovik::commands
