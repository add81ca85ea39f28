/*
 * Runs the update check against a local TLS server and compares its answer, the events it sends
 * and the AppImage left on disk. The fixture publishes a manifest and a package, builds a
 * configuration pointing at them, and runs the command on a fake app. An empty answer means the
 * command succeeded, while a string is the rejection text. Tests usually publish a changed release
 * first, then call, then read events and file, and they clear the events when one test makes
 * several calls whose events must not mix. The last test checks the percentage arithmetic alone,
 * without a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "commands/updater.hpp"
#include "support/environment.hpp"
#include "support/fake_app.hpp"
#include "support/update_server.hpp"

namespace trovik::updater_test {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::TempDir;
using updater::UpdaterConfig;

constexpr const char* MANIFEST_PATH = "/channels/stable/latest.json";

// The fixed seed gives the same bytes on every run. Each generated number is cut down to its
// lowest byte.
std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(generator());
  }
  return bytes;
}

// Keeps the order in which the events were sent, so callers can test that the values rise and look
// at the first and last one.
std::vector<int> percents(const std::vector<FakeApp::Event>& events) {
  std::vector<int> out;
  for (const auto& event : events) {
    if (event.name == "update://progress") {
      out.push_back(event.payload.at("percent").get<int>());
    }
  }
  return out;
}

std::vector<std::string> names(const std::vector<FakeApp::Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    out.push_back(event.name);
  }
  return out;
}

// Member order matters here: the key, the server and the AppImage path are initialised from dir_,
// so dir_ has to be declared before them. SetUp offers 0.9.0 while the configuration says 0.8.1 is
// running, so a plain call finds an update.
class CheckForUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(appimage_, "the running version");
    publish("0.9.0", with_length(package_));
  }

  static TlsServer::Response with_length(const std::string& body) {
    return {"200 OK", {"Content-Length: " + std::to_string(body.size())}, body, {}};
  }

  // Without an explicit signature the manifest carries one made over package_, whatever body the
  // download response holds. A test that wants a mismatch therefore passes its own signature.
  // Calling this again replaces both the manifest and the download.
  void publish(const std::string& version, TlsServer::Response download,
               std::optional<std::string> signature = std::nullopt) {
    auto target = updater::current_target();
    ASSERT_TRUE(target.ok());
    json manifest = {{"version", version},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"notes", "Faster terminals"},
                     {"platforms",
                      {{target.value(),
                        {{"url", server_.url("/trovik.AppImage")},
                         {"signature", signature.value_or(key_.sign(package_))}}}}}};
    server_.set(MANIFEST_PATH, with_length(manifest.dump()));
    server_.set("/trovik.AppImage", std::move(download));
  }

  // An empty list stands for the default manifest address, so a configuration with no endpoints at
  // all can only be made by clearing the field afterwards.
  UpdaterConfig config(std::vector<std::string> endpoints = {}) {
    UpdaterConfig config;
    config.endpoints =
        endpoints.empty() ? std::vector<std::string>{server_.url(MANIFEST_PATH)} : endpoints;
    config.pubkey = key_.pubkey();
    config.app_name = "Trovik";
    config.current_version = "0.8.1";
    config.trust.ca_file = server_.ca_file();
    config.install.appimage = appimage_;
    return config;
  }

  std::optional<std::string> call(UpdaterConfig config) {
    return app_->run(commands::check_for_updates(app_, std::move(config)));
  }
  std::optional<std::string> call() { return call(config()); }

  std::string installed() const { return read_file(appimage_); }

  TempDir dir_;
  SigningKey key_{dir_.path()};
  TlsServer server_{dir_.path()};
  std::shared_ptr<FakeApp> app_ = testing::make_app();
  fs::path appimage_ = dir_ / "Trovik.AppImage";
  std::string package_ = appimage_bytes(random_bytes(300 * 1024));
};

// The running version is 0.8.1. The candidates are the same version, an older one, a pre-release
// that sorts before it, and one that differs only in build metadata, which does not make it newer.
TEST_F(CheckForUpdatesTest, NoNewerReleaseAnswersNullWithoutEvents) {
  for (const char* version : {"0.8.1", "0.8.0", "0.8.1-beta.2", "0.8.1+build.5"}) {
    publish(version, with_length(package_));
    EXPECT_EQ(call(), std::nullopt) << version;
    EXPECT_TRUE(app_->events().empty()) << version;
  }
  // Not newer and with no package for this system: still no update, not an error.
  const json other = {
      {"version", "0.8.1"},
      {"platforms", {{"plan9-mips", {{"url", "https://h/p"}, {"signature", "s"}}}}}};
  // Only the manifest is replaced. Its platform entry does not match this system, so the version
  // has to be compared before a missing package may count as an error.
  server_.set(MANIFEST_PATH, with_length(other.dump()));
  EXPECT_EQ(call(), std::nullopt);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(installed(), "the running version");
}

TEST_F(CheckForUpdatesTest, NewerReleaseIsAnnouncedDownloadedAndInstalled) {
  EXPECT_EQ(call(), std::nullopt);

  auto events = app_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "update://available");
  EXPECT_EQ(events.front().payload, json({{"version", "0.9.0"}}));
  EXPECT_EQ(events.back().name, "update://ready");
  EXPECT_EQ(events.back().payload, json::object());
  auto progress = percents(events);
  // Apart from the announcement at the front and the ready event at the back, each event must be a
  // progress event.
  EXPECT_EQ(progress.size(), events.size() - 2);
  EXPECT_GT(progress.size(), 1u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(installed(), package_);
  EXPECT_EQ(fs::status(appimage_).permissions() & fs::perms::owner_exec, fs::perms::none)
      << "keeps the mode of the file it replaces";

  auto head = server_.request_head("/trovik.AppImage");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Accept: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(head->find("User-Agent: trovik-desktop-updater/0.8.1\r\n"), std::string::npos);
}

// A length that is absent, not a number, a number with trailing letters, or negative counts as
// unknown. The download still completes and installs, but its progress stays at 0.
TEST_F(CheckForUpdatesTest, UnknownContentLengthGivesZeroPercent) {
  for (std::string header :
       {"", "Content-Length: abc", "Content-Length: 12abc", "Content-Length: -5"}) {
    // The round before has installed the package, so the old content is put back. Otherwise the
    // check at the end of this round could pass without an install.
    write_file(appimage_, "the running version");
    app_->clear_events();
    TlsServer::Response response{"200 OK", {}, package_, {}};
    if (!header.empty()) {
      response.headers.push_back(header);
    }
    publish("0.9.0", response);

    EXPECT_EQ(call(), std::nullopt) << header;
    auto events = app_->events();
    auto progress = percents(events);
    ASSERT_FALSE(progress.empty()) << header;
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](int p) { return p == 0; }))
        << header;
    EXPECT_EQ(events.back().name, "update://ready") << header;
    EXPECT_EQ(installed(), package_) << header;
  }
}

TEST_F(CheckForUpdatesTest, MoreBytesThanAnnouncedCountPastHundred) {
  // Announces half the package: the count passes the announced length, capped at 255.
  publish("0.9.0",
          {"200 OK", {"Content-Length: " + std::to_string(package_.size() / 2)}, package_, {}});
  EXPECT_EQ(call(), std::nullopt);
  auto progress = percents(app_->events());
  ASSERT_FALSE(progress.empty());
  // With n bytes announced and 2n received the result is 2n * 100 / n = 200. An odd package size
  // makes the announced half round down, and the quotient still truncates to 200.
  EXPECT_EQ(progress.back(), 200);
  EXPECT_EQ(installed(), package_);
}

TEST_F(CheckForUpdatesTest, MissingPackageRejectsWithTheStatus) {
  publish("0.9.0", {"404 Not Found", {"Content-Length: 9"}, "not found", {}});

  // The backticks are part of the expected text. The announcement has already gone out at this
  // point, because it comes before the download request.
  EXPECT_EQ(call(), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(names(app_->events()), std::vector<std::string>{"update://available"});
  EXPECT_EQ(installed(), "the running version");
}

TEST_F(CheckForUpdatesTest, BrokenDownloadRejectsBeforeReady) {
  // The header announces the whole package while the body is set to be cut at half of it, so the
  // last percentage must stay below 100 and neither the ready event nor the install may follow.
  auto cut = with_length(package_);
  cut.cut_after = package_.size() / 2;
  publish("0.9.0", cut);

  auto error = call();
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  auto events = app_->events();
  auto progress = percents(events);
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.back(), 100);
  auto sent = names(events);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "update://ready"), 0);
  EXPECT_EQ(installed(), "the running version");
}

TEST_F(CheckForUpdatesTest, SecondCallAfterAFailureStartsAfresh) {
  auto cut = with_length(package_);
  cut.cut_after = package_.size() / 2;
  publish("0.9.0", cut);
  ASSERT_TRUE(call());
  app_->clear_events();

  publish("0.9.0", with_length(package_));
  EXPECT_EQ(call(), std::nullopt);
  auto events = app_->events();
  EXPECT_EQ(events.front().name, "update://available");
  auto progress = percents(events);
  // The failed call may have counted up to about half the package. If its count were carried over,
  // the first percentage here would start near 50 instead of near 0.
  EXPECT_LT(progress.front(), 50);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(installed(), package_);
}

// The signature is a real one by the right key, but over other bytes. The ready event marks the
// end of the download and comes before the signature is checked, so it does not prove that
// anything was installed.
TEST_F(CheckForUpdatesTest, WrongSignatureRejectsAfterReadyAndInstallsNothing) {
  publish("0.9.0", with_length(package_), key_.sign(appimage_bytes("another package")));

  auto error = call();
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(app_->events().back().name, "update://ready");
  EXPECT_EQ(installed(), "the running version");
}

TEST_F(CheckForUpdatesTest, ConfigurationAndCheckFailuresRejectWithoutEvents) {
  server_.set("/broken.json", {"500 Internal Server Error", {"Content-Length: 0"}, "", {}});
  server_.set("/garbage.json", with_length("{\"version\": "));
  struct Case {
    std::vector<std::string> endpoints;
    std::string error;
  };
  // The second case shows that one insecure address rejects the whole list, even when a usable
  // address stands before it.
  std::vector<Case> cases = {
      {{"http://127.0.0.1/latest.json"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{server_.url(MANIFEST_PATH), "http://127.0.0.1/latest.json"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{server_.url("/broken.json")}, "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(config(c.endpoints)), c.error) << c.endpoints.front();
  }
  auto no_endpoints = config();
  no_endpoints.endpoints.clear();
  EXPECT_EQ(call(no_endpoints), "Updater does not have any endpoints set.");
  auto garbage = call(config({server_.url("/garbage.json")}));
  ASSERT_TRUE(garbage);
  EXPECT_NE(garbage->find("parse error"), std::string::npos) << *garbage;

  // A later endpoint answers when an earlier one fails.
  EXPECT_EQ(call(config({server_.url("/broken.json"), server_.url(MANIFEST_PATH)})), std::nullopt);
  EXPECT_EQ(installed(), package_);
  // The successful call above has sent events. Clearing them lets the last check speak for the
  // call with system trust alone.
  app_->clear_events();

  // The test's certificate is trusted only where the configuration says so.
  auto system_trust = config();
  system_trust.trust.ca_file.reset();
  auto untrusted = call(system_trust);
  ASSERT_TRUE(untrusted);
  EXPECT_NE(untrusted->find("certificate"), std::string::npos) << *untrusted;
  EXPECT_TRUE(app_->events().empty());
}

TEST(ProgressPercent, TruncatesAndClamps) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> length;
    int percent;
  };
  // Fractions are cut, not rounded: 1 of 3 gives 33 and 999 of 1000 gives 99. Values above 255
  // become 255, including UINT64_MAX of 1, where multiplying by 100 in 64 bits would overflow. A
  // length of zero gives 0 when nothing has arrived and 255 once something has, so it must not be
  // used as a divisor.
  for (auto c : std::vector<Case>{{0, std::nullopt, 0},
                                  {500, std::nullopt, 0},
                                  {0, 100, 0},
                                  {1, 3, 33},
                                  {999, 1000, 99},
                                  {1000, 1000, 100},
                                  {1001, 1000, 100},
                                  {254, 100, 254},
                                  {300, 100, 255},
                                  {UINT64_MAX, 1, 255},
                                  {0, 0, 0},
                                  {5, 0, 255}}) {
    EXPECT_EQ(commands::progress_percent(c.received, c.length), c.percent)
        << c.received << " / " << (c.length ? std::to_string(*c.length) : "none");
  }
}

}  // namespace
}  // namespace trovik::updater_test
