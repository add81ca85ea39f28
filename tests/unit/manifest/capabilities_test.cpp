#include "manifest/capabilities.hpp"

#include <gtest/gtest.h>

#include <map>

#include "trovik/build_config.hpp"

namespace trovik::manifest {
namespace {

class CapabilityTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = CapabilityTable::build_embedded();
    ASSERT_TRUE(built.ok()) << built.error();
    table_ = new CapabilityTable(std::move(built).value());
  }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static const CapabilityTable& table() { return *table_; }

  static CapabilityTable* table_;
};

CapabilityTable* CapabilityTableTest::table_ = nullptr;

const std::string DASHBOARD(build::DASHBOARD_URL);
const std::string STAGING(build::STAGING_DASHBOARD_URL);
// The dashboard origin without its "https://".
const std::string DASHBOARD_HOST = DASHBOARD.substr(DASHBOARD.find("://") + 3);

TEST_F(CapabilityTableTest, HoldsEveryCommandWithItsGrants) {
  const auto& grants = table().grants();
  EXPECT_EQ(grants.size(), 115u);

  std::size_t total = 0;
  std::size_t local = 0;
  std::map<std::string, std::size_t> per_remote;
  for (const auto& [command, list] : grants) {
    for (const auto& grant : list) {
      ++total;
      if (const auto* remote = std::get_if<RemoteOrigin>(&grant.origin)) {
        ++per_remote[remote->url_pattern];
      } else {
        ++local;
      }
      ASSERT_EQ(grant.window_patterns.size(), 1u) << command;
      EXPECT_EQ(grant.window_patterns[0].text(), "main") << command;
      EXPECT_TRUE(grant.webview_patterns.empty()) << command;
      EXPECT_EQ(grant.scope_id.has_value(), command == "plugin:http|fetch") << command;
    }
  }
  EXPECT_EQ(total, 468u);
  EXPECT_EQ(local, 120u);
  EXPECT_EQ(per_remote, (std::map<std::string, std::size_t>{
                            {DASHBOARD, 116}, {STAGING, 116}, {"http://localhost:3000", 116}}));

  // The program's own commands and a sample of each family are present under their ids.
  for (const char* command :
       {"install_trovik", "install_trovik_beta", "update_trovik_beta", "check_for_updates",
        "is_trovik_installed", "get_trovik_version", "get_wsl_distro", "set_wsl_distro",
        "get_staging_mode", "set_staging_mode", "plugin:window|title", "plugin:tray|set_visible",
        "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:app|version"}) {
    EXPECT_TRUE(grants.contains(command)) << command;
  }
  EXPECT_TRUE(table().denied().empty());
  EXPECT_TRUE(table().app_commands_checked());
}

struct MatchCase {
  const char* name;
  std::string command;
  std::string window;
  PageOrigin origin;
  std::vector<std::size_t> expected;  // indexes into the command's grant list
};

TEST_F(CapabilityTableTest, MatchesCallsByCommandWindowAndOrigin) {
  const auto remote = [](std::string url) { return PageOrigin::remote(std::move(url)); };
  const std::vector<MatchCase> cases = {
      {"dashboard root", "install_trovik", "main", remote(DASHBOARD + "/"), {1}},
      {"dashboard any path",
       "plugin:window|title",
       "main",
       remote(DASHBOARD + "/org/42/settings?tab=keys&x=%20#section"),
       {1}},
      {"dashboard default port written",
       "get_wsl_distro",
       "main",
       remote(DASHBOARD + ":443/a"),
       {1}},
      {"staging", "set_staging_mode", "main", remote(STAGING + "/x?y#z"), {2}},
      {"local dev server",
       "plugin:event|listen",
       "main",
       remote("http://localhost:3000/any/path?q=1#f"),
       {3}},
      {"own page origin", "plugin:app|name", "main", PageOrigin::local(), {0}},
      {"restart matches twice", "plugin:process|restart", "main", remote(DASHBOARD + "/"), {1, 5}},
      {"updater check from own page", "plugin:updater|check", "main", PageOrigin::local(), {0, 4}},
      {"updater check from dashboard", "plugin:updater|install", "main", remote(DASHBOARD), {1}},

      {"dashboard over http",
       "install_trovik",
       "main",
       remote("http://" + DASHBOARD_HOST + "/"),
       {}},
      {"dashboard on another port", "install_trovik", "main", remote(DASHBOARD + ":8443/"), {}},
      {"dashboard host as a prefix",
       "install_trovik",
       "main",
       remote(DASHBOARD + ".evil.example/"),
       {}},
      {"dashboard as user info",
       "install_trovik",
       "main",
       remote("https://" + DASHBOARD_HOST + "@evil.example/"),
       {}},
      {"dashboard in the query",
       "install_trovik",
       "main",
       remote("https://evil.example/?" + DASHBOARD),
       {}},
      {"dev server by number", "install_trovik", "main", remote("http://127.0.0.1:3000/"), {}},
      {"dev server other port", "install_trovik", "main", remote("http://localhost:3001/"), {}},
      {"dev server over https", "install_trovik", "main", remote("https://localhost:3000/"), {}},
      {"unnamed origin", "install_trovik", "main", remote("https://example.com/"), {}},
      {"own scheme as a remote url",
       "install_trovik",
       "main",
       remote(std::string(LOCAL_SCHEME) + "://localhost/splashscreen.html"),
       {}},
      {"not a url", "install_trovik", "main", remote("dashboard"), {}},
      {"splash window, own page", "plugin:app|name", "splashscreen", PageOrigin::local(), {}},
      {"splash window, dashboard", "install_trovik", "splashscreen", remote(DASHBOARD + "/"), {}},
      {"window label is exact", "install_trovik", "main2", remote(DASHBOARD + "/"), {}},
      {"fetch cancel not granted", "plugin:http|fetch_cancel", "main", remote(DASHBOARD), {}},
      {"fetch body cancel not granted",
       "plugin:http|fetch_cancel_body",
       "main",
       PageOrigin::local(),
       {}},
      {"open path not granted", "plugin:opener|open_path", "main", remote(DASHBOARD), {}},
      {"unlisted family", "plugin:shell|execute", "main", PageOrigin::local(), {}},
      {"identifier is exact", "plugin:window|Title", "main", PageOrigin::local(), {}},
  };
  for (const auto& c : cases) {
    const auto matched = table().match_grants(c.command, c.window, "", c.origin);
    std::vector<std::size_t> indexes;
    if (!matched.empty()) {
      const auto& list = table().grants().at(c.command);
      for (const CapabilityGrant* grant : matched) {
        indexes.push_back(static_cast<std::size_t>(grant - list.data()));
      }
    }
    EXPECT_EQ(indexes, c.expected) << c.name;
  }
}

TEST_F(CapabilityTableTest, GivesEachCallItsScope) {
  const auto scope_of = [&](const std::string& command, const PageOrigin& origin) {
    const auto family = command.substr(7, command.find('|') - 7);
    return table().call_scope(family, table().match_grants(command, "main", "", origin));
  };
  std::vector<nlohmann::json> ports;
  for (int port = 51050; port <= 51054; ++port) {
    ports.push_back({{"url", "http://localhost:" + std::to_string(port) + "/**"}});
  }
  for (const auto& origin : {PageOrigin::local(), PageOrigin::remote(DASHBOARD + "/"),
                             PageOrigin::remote("http://localhost:3000/")}) {
    const auto fetch = scope_of("plugin:http|fetch", origin);
    EXPECT_EQ(fetch.allow, ports);
    EXPECT_TRUE(fetch.deny.empty());
  }

  const auto opener = scope_of("plugin:opener|open_url", PageOrigin::local());
  EXPECT_EQ(opener.allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                       {{"url", "tel:*"}},
                                                       {{"url", "http://*"}},
                                                       {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());

  for (const char* command :
       {"plugin:http|fetch_send", "plugin:websocket|connect", "plugin:process|restart"}) {
    const auto scope = scope_of(command, PageOrigin::remote(DASHBOARD));
    EXPECT_TRUE(scope.allow.empty() && scope.deny.empty()) << command;
  }
}

TEST_F(CapabilityTableTest, HttpScopeAdmitsOnlyTheLocalServerPorts) {
  const auto scope = table().call_scope(
      "http", table().match_grants("plugin:http|fetch", "main", "", PageOrigin::local()));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:51052/", true},
      {"http://localhost:51052", true},
      {"http://localhost:51052/session?x=1&y=%2F#frag", true},
      {"http://localhost:51050/a/b/c", true},
      {"http://localhost:51054/", true},
      {"http://LOCALHOST:51053/", true},
      {"http://localhost:051052/", true},
      {"http://localhost:51055/", false},
      {"http://localhost:51049/", false},
      {"http://localhost/", false},
      {"https://localhost:51052/", false},
      {"ws://localhost:51052/", false},
      {"http://127.0.0.1:51052/", false},
      {"http://[::1]:51052/", false},
      {"http://localhost.:51052/", false},
      {"http://localhost:51052@evil.example/", false},
      {"http://evil.example/?http://localhost:51052/", false},
      {"http://localhost:4294967296/", false},
      {"http://localhost:51052\\@evil.example/", false},
      {"localhost:51052/", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(http_scope_allows(scope, url), allowed) << url;
  }
}

TEST_F(CapabilityTableTest, OpenerScopeAdmitsWebAndContactUrlsWithoutAProgram) {
  const auto scope = table().call_scope(
      "opener", table().match_grants("plugin:opener|open_url", "main", "", PageOrigin::local()));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"http://example.com", true},
      {"https://docs.example.com/a/b?c#d", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(opener_scope_allows(scope, url, std::nullopt), allowed) << url;
  }
  EXPECT_FALSE(opener_scope_allows(scope, "https://example.com", std::string("firefox")));
  EXPECT_FALSE(opener_scope_allows(scope, "mailto:a@b.c", std::string("")));
}

TEST_F(CapabilityTableTest, AppliesAnEditedScopeByItsCurrentEntries) {
  auto scope = table().call_scope(
      "http", table().match_grants("plugin:http|fetch", "main", "", PageOrigin::local()));
  ASSERT_NE(scope.compiled, nullptr);
  scope.allow.erase(scope.allow.begin() + 2);  // 51052
  scope.allow.push_back({{"url", "http://example.com"}});
  EXPECT_FALSE(http_scope_allows(scope, "http://localhost:51052/"));
  EXPECT_TRUE(http_scope_allows(scope, "http://localhost:51053/"));
  EXPECT_TRUE(http_scope_allows(scope, "http://example.com/x"));
  scope.deny.push_back({{"url", "http://localhost:51053/**"}});
  EXPECT_FALSE(http_scope_allows(scope, "http://localhost:51053/"));
}

TEST(ScopeEntries, DenyWinsAndUnreadableEntriesNeverWiden) {
  UrlScope scope;
  scope.allow = {{{"url", "http://localhost:51050/**"}}, {{"url", "https://*"}}};
  scope.deny = {{{"url", "http://localhost:51050/secret"}}, {{"url", "https://bad.example/*"}}};
  EXPECT_TRUE(http_scope_allows(scope, "http://localhost:51050/open"));
  EXPECT_FALSE(http_scope_allows(scope, "http://localhost:51050/secret"));
  EXPECT_TRUE(opener_scope_allows(scope, "https://good.example/", std::nullopt));
  EXPECT_FALSE(opener_scope_allows(scope, "https://bad.example/x", std::nullopt));

  UrlScope broken;
  broken.allow = {{{"url", "http://localhost:51050/**"}}, {{"path", "/x"}}, "http://*"};
  EXPECT_TRUE(http_scope_allows(broken, "http://localhost:51050/"));
  EXPECT_FALSE(http_scope_allows(broken, "http://example.com/"));
  broken.deny = {{{"url", "http://(unsupported"}}};
  EXPECT_FALSE(http_scope_allows(broken, "http://localhost:51050/"));
}

TEST(CapabilityTableBuild, FailsOnAPatternThatDoesNotCompile) {
  using namespace generated;
  static constexpr std::string_view main_window[] = {"main"};
  static constexpr std::string_view bad_window[] = {"ma[in"};
  static constexpr GrantRow bad_url[] = {
      {std::string_view("https://example.com/:id"), main_window, {}, std::nullopt}};
  static constexpr GrantRow bad_glob[] = {{std::nullopt, bad_window, {}, std::nullopt}};
  static constexpr CommandRow url_rows[] = {{"cmd", bad_url}};
  static constexpr CommandRow glob_rows[] = {{"cmd", bad_glob}};

  const auto url_result = CapabilityTable::build({url_rows, {}, {}, {}, true});
  ASSERT_FALSE(url_result.ok());
  EXPECT_NE(url_result.error().find("cmd"), std::string::npos) << url_result.error();
  EXPECT_NE(url_result.error().find("https://example.com/:id"), std::string::npos);

  const auto glob_result = CapabilityTable::build({glob_rows, {}, {}, {}, true});
  ASSERT_FALSE(glob_result.ok());
  EXPECT_NE(glob_result.error().find("ma[in"), std::string::npos) << glob_result.error();
}

TEST(CapabilityTableBuild, DeniedEntryRefusesWhateverItHolds) {
  using namespace generated;
  static constexpr std::string_view main_window[] = {"main"};
  static constexpr GrantRow local[] = {{std::nullopt, main_window, {}, std::nullopt}};
  static constexpr CommandRow rows[] = {{"a", local}, {"b", local}};
  static constexpr CommandRow denied[] = {{"b", local}};
  const auto table = CapabilityTable::build({rows, denied, {}, {}, true});
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->match_grants("a", "main", "", PageOrigin::local()).size(), 1u);
  EXPECT_TRUE(table->match_grants("b", "main", "", PageOrigin::local()).empty());
}

TEST(RefusalTexts, NameTheCallAndProgram) {
  EXPECT_EQ(acl_refusal_text("plugin:opener|open_path"),
            "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_EQ(http_scope_refusal_text("http://localhost:51055/"),
            "url not allowed on the configured scope: http://localhost:51055/");
  EXPECT_EQ(opener_refusal_text("file:///etc", std::nullopt),
            "Not allowed to open url file:///etc");
  EXPECT_EQ(opener_refusal_text("https://x.example", std::string("firefox")),
            "Not allowed to open url https://x.example with firefox");
}

}  // namespace
}  // namespace trovik::manifest
