#include "commands/install.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <random>

#include "archive_builder.hpp"
#include "fake_app.hpp"
#include "release_host.hpp"
#include "test_support.hpp"

namespace trovik::commands {
namespace {

using M = trovik::testing::ArchiveMember;
using trovik::testing::FakeApp;
using trovik::testing::read_text;
using trovik::testing::ReleaseHost;
using trovik::testing::run_or_fail;
using trovik::testing::TempDir;
using trovik::testing::write_tar_gz;
using trovik::testing::write_text;

constexpr const char* PASSWORD = "s3cret 'quoted\" $HOME; `x` \\ end";

std::vector<M> tool_members(const std::string& version) {
  return {M::dir("trovik/"), M::dir("trovik/bin/"),
          M::file("trovik/bin/trovik", "#!/bin/sh\necho '" + version + "'\n", 0755)};
}

// A release host, an install prefix, a work root and a fake sudo, all under one
// temporary directory; the archives are signed with minisign keys made for the suite.
class InstallTest : public ::testing::Test {
 protected:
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
    write_text(root_ / "sudo/expected-stdin", std::string(PASSWORD) + "\n");
    ::setenv("FAKE_SUDO_DIR", (root_ / "sudo").c_str(), 1);
    config_.release_url = host_.url() + "/channels/{}/trovik-{}-{}.tar.gz";
    config_.release_public_key = read_text(keys_->path() / "release.pub");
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
    const auto file = root_ / "published" / (channel + ".tar.gz");
    ASSERT_TRUE(write_tar_gz(file, members));
    run_or_fail(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                (keys_->path() / (key + ".key")).string() + " -m " + file.string());
    host_.put(archive_path(channel), {read_text(file), announce_length});
    host_.put(archive_path(channel) + ".minisig", {read_text(file.string() + ".minisig")});
  }

  CommandError install(const std::string& channel, const std::string& password = PASSWORD) {
    return app_->run(install_trovik_from_channel(app_, password, channel, config_));
  }

  std::vector<std::string> head_events(const std::string& channel) const {
    return {"progress 2 Detecting platform...", "output Platform detected: linux/x64",
            "progress 3 Preparing...",
            "output Downloading from " + host_.url() + archive_path(channel)};
  }

  // The events without the download's percentages, which depend on how the body arrives.
  std::vector<std::string> events_without_download() const {
    auto events = app_->events();
    std::erase_if(events, [](const std::string& e) { return e.ends_with(" Downloading..."); });
    return events;
  }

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
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  InstallConfig config_;
};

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
  EXPECT_EQ(app_->events(), head_events("stable"));
  ASSERT_EQ(work_dirs().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(work_dirs()[0]));

  // No host at all: the client's own text.
  config_.release_url = "http://127.0.0.1:1/channels/{}/trovik-{}-{}.tar.gz";
  const auto error = install("stable");
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Download failed: ")) << *error;
  EXPECT_FALSE(error->starts_with("Download failed: HTTP")) << *error;
  for (const auto& event : app_->events())
    EXPECT_NE(event, "done true");
}

TEST_F(InstallTest, FailsWhenTheWorkDirectoryCannotBeMade) {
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
  const std::string stable = archive_path("stable");
  const Case cases[] = {
      {"no signature", [&] { host_.remove(stable + ".minisig"); },
       "Signature download failed: HTTP 404 Not Found"},
      {"signed with another key", [&] { publish("stable", tool_members("v"), "other"); },
       "Signature check failed: Signature key id "},
      {"archive changed after signing",
       [&] {
         auto tampered = tool_members("v");
         tampered.push_back(M::file("trovik/extra", "slipped in"));
         ASSERT_TRUE(write_tar_gz(root_ / "tampered.tar.gz", tampered));
         host_.put(stable, {read_text(root_ / "tampered.tar.gz")});
       },
       "Signature check failed: Signature verification failed"},
      {"not a signature", [&] { host_.put(stable + ".minisig", {"hello"}); },
       "Signature check failed: Invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeApp>();
    for (const auto& dir : work_dirs())
      std::filesystem::remove_all(dir);
    publish("stable", tool_members("v"));
    c.prepare();
    const auto error = install("stable");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
    auto expected = head_events("stable");
    expected.push_back("output Download complete");
    EXPECT_EQ(events_without_download(), expected);
    // Nothing was unpacked, let alone installed.
    ASSERT_EQ(work_dirs().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(work_dirs()[0] / "trovik.tar.gz"));
    EXPECT_FALSE(std::filesystem::exists(work_dirs()[0] / "trovik"));
    EXPECT_FALSE(std::filesystem::exists(config_.lib_dir));
  }
}

}  // namespace
}  // namespace trovik::commands
