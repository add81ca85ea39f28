/*
 * Checks what the opener plugin passes on to the desktop and what it answers to the page. Each
 * test gives the plugin a RecordingLauncher, invokes a command with a scope, waits for the answer
 * and then looks at what the launcher recorded. Waiting comes first because the record is read
 * without its lock. Refused or malformed calls must leave the record empty, while desktop errors
 * must come back to the page as text.
 */
#include "shell/plugins/opener_plugin.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <mutex>

#include "support/environment.hpp"
#include "support/fake_app.hpp"

namespace trovik::shell {
namespace {

using testing::FakeApp;
using testing::make_call;

// The defaulted comparison lets a test compare the whole list of opened items at once, including
// whether a program was named.
struct Opened {
  std::string uri;
  std::optional<std::string> with;
  bool operator==(const Opened&) const = default;
};

// Stands in for the desktop: it notes each request and then returns the preset error. An empty
// optional means success, so a launcher left as constructed accepts everything. The request is
// recorded even when an error is returned, which lets tests tell a failed attempt from one that
// was never made.
class RecordingLauncher : public DesktopLauncher {
 public:
  std::optional<std::string> open_uri(const std::string& uri,
                                      const std::optional<std::string>& with) override {
    std::lock_guard lock(mutex);
    opened.push_back({uri, with});
    return open_error;
  }
  std::optional<std::string> show_item(const std::string& file_uri) override {
    std::lock_guard lock(mutex);
    shown.push_back(file_uri);
    return show_error;
  }
  std::mutex mutex;
  std::vector<Opened> opened;
  std::vector<std::string> shown;
  // Set these before invoking the plugin, as they are read during the call.
  std::optional<std::string> open_error;
  std::optional<std::string> show_error;
};

// The opener's scope as this build's capability table gives it.
manifest::UrlScope opener_scope() {
  // Built on the first call and shared by later ones; each caller gets its own copy of the scope.
  static const auto table = manifest::CapabilityTable::build_embedded();
  return table->global_scopes().at("opener");
}

TEST(OpenerPlugin, OpenUrlOpensOnlyWhatTheScopeAdmits) {
  struct Case {
    nlohmann::json args;
    std::optional<std::string> refusal;  // nullopt: opened
  };
  // A `with` of null counts as not given, while a named program is refused even for an address
  // that is admitted without it. In that case the refusal text names the program as well.
  const Case cases[] = {
      {{{"url", "https://example.com/a?b#c"}}, std::nullopt},
      {{{"url", "http://example.com"}}, std::nullopt},
      {{{"url", "mailto:someone@example.com"}}, std::nullopt},
      {{{"url", "tel:+4912345"}}, std::nullopt},
      {{{"url", "https://example.com"}, {"with", nullptr}}, std::nullopt},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "ftp://example.com/x"}}, "Not allowed to open url ftp://example.com/x"},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "https://example.com"}, {"with", "firefox"}},
       "Not allowed to open url https://example.com with firefox"},
  };
  for (const auto& c : cases) {
    auto app = testing::make_app();
    // New for each row, so `opened` holds at most what this row caused.
    auto launcher = std::make_shared<RecordingLauncher>();
    OpenerPlugin plugin(launcher);
    auto [call, answer] = make_call("plugin:opener|open_url", c.args);
    ASSERT_TRUE(plugin.invoke(app, "open_url", call, opener_scope()));
    const auto result = answer->wait();
    if (c.refusal) {
      EXPECT_FALSE(result.resolved) << c.args;
      EXPECT_EQ(result.value, *c.refusal);
      EXPECT_TRUE(launcher->opened.empty()) << c.args;
    } else {
      EXPECT_TRUE(result.resolved) << c.args << result.value;
      // The address has to reach the desktop unchanged, query and fragment included, and without a
      // program.
      EXPECT_EQ(launcher->opened, (std::vector<Opened>{{c.args["url"], std::nullopt}}));
    }
  }
}

TEST(OpenerPlugin, EmptyScopeOpensNothing) {
  auto app = testing::make_app();
  auto launcher = std::make_shared<RecordingLauncher>();
  OpenerPlugin plugin(launcher);
  auto [call, answer] = make_call("plugin:opener|open_url", {{"url", "https://example.com"}});
  // The scope is a list of what is admitted: with an empty one, even the https address that the
  // embedded scope accepts is refused.
  ASSERT_TRUE(plugin.invoke(app, "open_url", call, {}));
  EXPECT_EQ(answer->wait().value, "Not allowed to open url https://example.com");
  EXPECT_TRUE(launcher->opened.empty());
}

// An error from the desktop is passed on word for word, whereas bad arguments are answered by the
// plugin itself with the name of the offending key.
TEST(OpenerPlugin, DesktopFailureAndBadArgumentsReachThePage) {
  auto app = testing::make_app();
  auto launcher = std::make_shared<RecordingLauncher>();
  launcher->open_error = "No application is registered as handling this file";
  OpenerPlugin plugin(launcher);
  {
    auto [call, answer] = make_call("plugin:opener|open_url", {{"url", "https://example.com"}});
    ASSERT_TRUE(plugin.invoke(app, "open_url", call, opener_scope()));
    EXPECT_EQ(answer->wait().value, "No application is registered as handling this file");
  }
  const std::pair<nlohmann::json, std::string> bad[] = {
      {nlohmann::json::object(),
       "invalid args `url` for command `open_url`: missing required key url"},
      {{{"url", 5}}, "invalid args `url` for command `open_url`: expected a string"},
      {{{"url", "https://a"}, {"with", 1}},
       "invalid args `with` for command `open_url`: expected a string"},
  };
  for (const auto& [args, text] : bad) {
    auto [call, answer] = make_call("plugin:opener|open_url", args);
    ASSERT_TRUE(plugin.invoke(app, "open_url", call, opener_scope()));
    EXPECT_EQ(answer->wait().value, text);
  }
  // The one entry comes from the failed attempt at the top; none of the malformed calls got as far
  // as the launcher.
  EXPECT_EQ(launcher->opened.size(), 1u);
}

// The file name holds a space and a `#`, which must become `%20` and `%23`; a bare `#` would start
// a fragment and cut the path short.
TEST(OpenerPlugin, RevealShowsTheItemOrElseOpensItsFolder) {
  testing::TempDir dir;
  const auto item = dir.path() / "a file #1.txt";
  // The temporary stream is closed at the end of the statement, so the file exists when
  // canonical() below needs it.
  std::ofstream(item) << "x";
  const auto canonical = std::filesystem::canonical(item);
  // Joined without escaping, so the comparison relies on a temporary directory whose path needs
  // none.
  const std::string folder_uri = "file://" + canonical.parent_path().string();

  for (bool file_manager : {true, false}) {
    auto app = testing::make_app();
    auto launcher = std::make_shared<RecordingLauncher>();
    if (!file_manager) {
      // Makes show_item fail, which is the plugin's cue to open the containing folder instead.
      launcher->show_error = "The name org.freedesktop.FileManager1 was not provided";
    }
    OpenerPlugin plugin(launcher);
    auto [call, answer] = make_call("plugin:opener|reveal_item_in_dir", {{"path", item.string()}});
    ASSERT_TRUE(plugin.invoke(app, "reveal_item_in_dir", call, {}));
    EXPECT_TRUE(answer->wait().resolved);
    // Showing the item is tried in both rounds; the folder is a second step and not a replacement.
    // The page gets a success either way.
    ASSERT_EQ(launcher->shown.size(), 1u);
    EXPECT_EQ(launcher->shown[0],
              "file://" + canonical.parent_path().string() + "/a%20file%20%231.txt");
    if (file_manager) {
      EXPECT_TRUE(launcher->opened.empty());
    } else {
      EXPECT_EQ(launcher->opened, (std::vector<Opened>{{folder_uri, std::nullopt}}));
    }
  }
}

// The path is checked before the desktop is involved, so neither showing nor the folder fallback
// is attempted, although the folder itself exists.
TEST(OpenerPlugin, RevealOfAMissingItemIsTheSystemsError) {
  testing::TempDir dir;
  auto app = testing::make_app();
  auto launcher = std::make_shared<RecordingLauncher>();
  OpenerPlugin plugin(launcher);
  auto [call, answer] =
      make_call("plugin:opener|reveal_item_in_dir", {{"path", (dir.path() / "gone").string()}});
  ASSERT_TRUE(plugin.invoke(app, "reveal_item_in_dir", call, {}));
  const auto result = answer->wait();
  EXPECT_FALSE(result.resolved);
  EXPECT_EQ(result.value, "No such file or directory (os error 2)");
  EXPECT_TRUE(launcher->shown.empty());
  EXPECT_TRUE(launcher->opened.empty());
}

}  // namespace
}  // namespace trovik::shell
