#include <gtest/gtest.h>

#include "shell/plugins/updater_plugin.hpp"
#include "support/environment.hpp"
#include "support/fake_app.hpp"
#include "support/update_server.hpp"

namespace trovik::updater_test {
namespace {

using nlohmann::json;
using shell::UpdaterPlugin;
using testing::FakeApp;
using testing::TempDir;

class UpdaterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(appimage_, "the running version");
    // The manifest is keyed by the target of the machine running the test, so the check finds a
    // package there. Without a target the fixture stops here and plugin_ stays null.
    auto target = updater::current_target();
    ASSERT_TRUE(target.ok());
    json manifest = {
        {"version", "1.0.0"},
        {"notes", "New look"},
        {"platforms",
         {{target.value(), {{"url", server_.url("/pkg")}, {"signature", key_.sign(package_)}}}}}};
    server_.set("/latest.json", {"200 OK", {}, manifest.dump(), {}});
    server_.set("/pkg",
                {"200 OK", {"Content-Length: " + std::to_string(package_.size())}, package_, {}});

    updater::UpdaterConfig config;
    config.endpoints = {server_.url("/latest.json")};
    config.pubkey = key_.pubkey();
    config.app_name = "Trovik";
    config.current_version = "0.8.1";
    config.trust.ca_file = server_.ca_file();
    config.install.appimage = appimage_;
    plugin_ = std::make_unique<UpdaterPlugin>(std::move(config));
  }

  // Expects the plugin to take the command, then waits for its answer. The flag tells resolved
  // from rejected; for a rejection the json holds the error text.
  std::pair<bool, json> call(const std::string& command, json args) {
    auto [call, responder] = testing::make_call("plugin:updater|" + command, std::move(args));
    EXPECT_TRUE(plugin_->invoke(app_, command, call, {}));
    auto answer = responder->wait();
    return {answer.resolved, std::move(answer.value)};
  }

  // The order matters: key_ and server_ are built from dir_'s path, and plugin_, declared last, is
  // destroyed before the server and folder it was configured with.
  TempDir dir_;
  SigningKey key_{dir_.path()};
  TlsServer server_{dir_.path()};
  std::shared_ptr<FakeApp> app_ = testing::make_app();
  fs::path appimage_ = dir_ / "Trovik.AppImage";
  std::string package_ = appimage_bytes(std::string(100 * 1024, 'x'));
  std::unique_ptr<UpdaterPlugin> plugin_;
};

TEST_F(UpdaterPluginTest, CheckDownloadThenInstall) {
  auto [found, update] = call("check", json::object());
  ASSERT_TRUE(found) << update;
  EXPECT_EQ(update.at("version"), "1.0.0");
  EXPECT_EQ(update.at("currentVersion"), "0.8.1");
  EXPECT_EQ(update.at("body"), "New look");
  EXPECT_EQ(update.at("date"), nullptr);
  auto rid = update.at("rid");

  auto [not_yet, why] = call("install", {{"rid", rid}});
  EXPECT_FALSE(not_yet);
  EXPECT_EQ(why, "the update has not been downloaded");

  EXPECT_EQ(call("download", {{"rid", rid}, {"eventId", "e1"}}), std::pair(true, json(nullptr)));
  auto events = app_->events();
  // The shortest valid run is Started, one Progress and Finished; the loop tells them apart by
  // position alone.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& payload = events[i].payload;
    EXPECT_EQ(events[i].name, "updater://download");
    EXPECT_EQ(payload.at("eventId"), "e1");
    std::string expected = i == 0 ? "Started" : (i + 1 == events.size() ? "Finished" : "Progress");
    ASSERT_EQ(payload.at("event"), expected) << i;
    if (expected == "Started") {
      EXPECT_EQ(payload.at("data").at("contentLength"), package_.size());
    } else if (expected == "Progress") {
      received += payload.at("data").at("chunkLength").get<std::uint64_t>();
    }
  }
  EXPECT_EQ(received, package_.size());
  // Downloading must not touch the installed file; only install replaces it.
  EXPECT_EQ(read_file(appimage_), "the running version");

  EXPECT_EQ(call("install", {{"rid", rid}}), std::pair(true, json(nullptr)));
  EXPECT_EQ(read_file(appimage_), package_);
  // An installed update is forgotten.
  EXPECT_EQ(call("install", {{"rid", rid}}),
            std::pair(false, json("no update with id " + rid.dump())));
}

TEST_F(UpdaterPluginTest, DownloadAndInstallInOneCall) {
  auto [found, update] = call("check", json::object());
  ASSERT_TRUE(found);
  EXPECT_EQ(call("download_and_install", {{"rid", update.at("rid")}}),
            std::pair(true, json(nullptr)));
  EXPECT_EQ(read_file(appimage_), package_);
  EXPECT_EQ(app_->events().back().payload.at("event"), "Finished");
}

TEST_F(UpdaterPluginTest, RefusesBadCalls) {
  EXPECT_EQ(call("download", {{"rid", "one"}}),
            std::pair(false, json("invalid args `rid` for command `download`: expected an "
                                  "unsigned integer")));
  EXPECT_EQ(call("download_and_install", {{"rid", 99}}),
            std::pair(false, json("no update with id 99")));

  // For a command it doesn't know, invoke() returns false. The test goes around call() because
  // that helper expects true and then waits for an answer.
  auto [other, unused] = testing::make_call("plugin:updater|restart");
  EXPECT_FALSE(plugin_->invoke(app_, "restart", other, {}));
  EXPECT_EQ(plugin_->family(), "updater");
}

}  // namespace
}  // namespace trovik::updater_test
