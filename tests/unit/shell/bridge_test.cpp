/*
 * Checks that a page's message runs a command only with the right key and from a permitted window
 * and origin, and that admitted calls reach the right family. Each BridgeTest call builds a new
 * Bridge around the fixture's fake plugins, command handler and host, parses the text and returns
 * the answer the responder recorded. The fakes outlive the bridges, so scopes, handled commands,
 * listeners and events add up over the calls of one test. The remaining tests use the origin
 * functions directly, with the embedded capability table or small ones built by hand.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "support/fake_app.hpp"
#include "trovik/build_config.hpp"

namespace trovik::shell {
namespace {

// The bridge is built with this key and message() sends it unless told otherwise, so a case with a
// wrong key has to pass its own.
constexpr const char* KEY = "k3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3";

// A plugin of the "process" family that knows only "exit" and records the scope.
class FakePlugin : public Plugin {
 public:
  explicit FakePlugin(std::string family) : family_(std::move(family)) {}
  std::string_view family() const override { return family_; }
  bool invoke(std::shared_ptr<AppHandle>, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override {
    // Returning false says that the plugin does not know the command, and the bridge then answers
    // "command ... not found". The responder must stay untouched on this path, or the call would
    // get two answers. Both fake families share this class, so either accepts both names.
    if (command != "exit" && command != "fetch") {
      return false;
    }
    // The scope comes in as a reference, so a copy is kept for the test to look at after the call.
    scopes.push_back(scope);
    call.responder->resolve("plugin ran " + std::string(command));
    return true;
  }
  std::string family_;
  std::vector<manifest::UrlScope> scopes;
};

// A host with a single window, "main". Any other label gives a null registry. The registries stay
// in the fixture, so a listener added by one call is still there for the next.
class FakeHost : public BridgeHost {
 public:
  ListenerRegistry* listeners(const std::string& label) override {
    auto it = registries.find(label);
    return it == registries.end() ? nullptr : &it->second;
  }
  // The payload is dropped; the tests look only at the target and the event name.
  void emit_to(const std::string& target, const std::string& event,
               const nlohmann::json&) override {
    emitted_to.emplace_back(target, event);
  }
  std::map<std::string, ListenerRegistry> registries{{"main", {}}};
  std::vector<std::pair<std::string, std::string>> emitted_to;
};

// The url here is what the document says of itself, while call() takes the view's address
// separately. Keeping them apart lets a test make the two disagree.
std::string message(const std::string& command, const nlohmann::json& args, const std::string& url,
                    const std::string& key = KEY) {
  return nlohmann::json{{"key", key}, {"command", command}, {"args", args}, {"url", url}}.dump();
}

class BridgeTest : public ::testing::Test {
 protected:
  // Building the table can fail, so tests assert table_.ok() before their first call(), which
  // takes its value unchecked.
  BridgeTest()
      : table_(manifest::CapabilityTable::build_embedded()),
        process_(std::make_shared<FakePlugin>("process")),
        http_(std::make_shared<FakePlugin>("http")) {}

  // Sends one call and returns its one answer: (resolved, value).
  std::pair<bool, nlohmann::json> call(const std::string& window, const std::string& page_uri,
                                       const std::string& text) {
    Bridge bridge(
        KEY, table_.value(), AppInfo{"Trovik", "0.8.1", "com.ostravent.trovik-desktop", "deb"},
        {process_, http_},
        [this](std::shared_ptr<AppHandle>, InvokeCall& call) {
          // Noted before the command is judged, so a command the handler then declines is listed
          // too.
          handled.push_back(call.command);
          if (call.command == "install_trovik") {
            // As with a plugin, false leads to a "not found" answer from the bridge, so nothing is
            // resolved here.
            return false;  // a table command the program does not carry
          }
          call.responder->resolve(true);
          return true;
        },
        host_);
    auto responder = std::make_shared<testing::RecordingResponder>();
    bridge.handle(app_, CallSource{window, window, page_uri}, parse_bridge_message(text),
                  responder);
    // Exactly one answer is required: with none the caller would wait for ever, and a second would
    // answer a call already settled.
    EXPECT_EQ(responder->answers.size(), 1U) << text;
    // Calling front() on an empty vector is undefined, so a missing answer becomes an empty pair
    // and shows up as a failed comparison.
    return responder->answers.empty() ? std::pair<bool, nlohmann::json>{}
                                      : responder->answers.front();
  }

  Result<manifest::CapabilityTable> table_;
  std::shared_ptr<FakePlugin> process_;
  std::shared_ptr<FakePlugin> http_;
  std::shared_ptr<testing::FakeApp> app_ = testing::make_app();
  FakeHost host_;
  std::vector<std::string> handled;
};

// The path, query and fragment are there because they must not influence the origin check.
const std::string DASHBOARD = std::string(build::DASHBOARD_URL) + "/projects?x=1#top";
const std::string STAGING = std::string(build::STAGING_DASHBOARD_URL) + "/";
const std::string LOCAL_PAGE = "trovik://localhost/splashscreen.html";

TEST_F(BridgeTest, ChecksKeyWindowAndOriginBeforeAnythingRuns) {
  ASSERT_TRUE(table_.ok()) << table_.error();
  struct Case {
    const char* what;
    std::string window;
    std::string page_uri;
    std::string text;
    bool resolved;
    nlohmann::json answer;
  };
  // Wrong key, wrong window and wrong origin share this text, so the answer does not tell which
  // check failed. Messages that cannot be parsed, or lack the key, get "invalid IPC message"
  // instead.
  const std::string refused = "Command get_staging_mode not allowed by ACL";
  const std::vector<Case> cases = {
      {"dashboard in main", "main", DASHBOARD, message("get_staging_mode", {}, DASHBOARD), true,
       true},
      {"staging in main", "main", STAGING, message("get_staging_mode", {}, STAGING), true, true},
      {"local dev server", "main", "http://localhost:3000/a",
       message("get_staging_mode", {}, "http://localhost:3000/a"), true, true},
      {"own page in main", "main", LOCAL_PAGE, message("get_staging_mode", {}, LOCAL_PAGE), true,
       true},
      {"wrong key", "main", DASHBOARD, message("get_staging_mode", {}, DASHBOARD, "guess"), false,
       refused},
      {"no key", "main", DASHBOARD,
       nlohmann::json{{"command", "get_staging_mode"}, {"url", DASHBOARD}}.dump(), false,
       "invalid IPC message"},
      {"splash window", "splashscreen", LOCAL_PAGE, message("get_staging_mode", {}, LOCAL_PAGE),
       false, refused},
      {"other origin", "main", "https://example.com/",
       message("get_staging_mode", {}, "https://example.com/"), false, refused},
      {"dev server on another port", "main", "http://localhost:3001/",
       message("get_staging_mode", {}, "http://localhost:3001/"), false, refused},
      // A document still running while the view navigates to the dashboard.
      {"document of another origin than the view", "main", DASHBOARD,
       message("get_staging_mode", {}, "https://example.com/"), false, refused},
      {"args not an object", "main", DASHBOARD,
       nlohmann::json{
           {"key", KEY}, {"command", "get_staging_mode"}, {"args", 1}, {"url", DASHBOARD}}
           .dump(),
       false, "invalid IPC message"},
      {"not JSON", "main", DASHBOARD, "{", false, "invalid IPC message"},
      // Copying these arguments to the command would overflow the stack.
      {"arguments nested 200,000 levels deep", "main", DASHBOARD,
       R"({"key":")" + std::string(KEY) + R"(","command":"plugin:http|fetch","url":")" + DASHBOARD +
           R"(","args":{"data":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}}",
       false, "invalid IPC message"},
  };
  for (const auto& c : cases) {
    // The list lives in the fixture and would otherwise carry over from the case before.
    handled.clear();
    auto [resolved, answer] = call(c.window, c.page_uri, c.text);
    EXPECT_EQ(resolved, c.resolved) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    // A refusal in the answer is not enough: the handler must not have run at all. An admitted
    // command must have run once.
    EXPECT_EQ(handled.size(), c.resolved ? 1U : 0U) << c.what;
  }
}

TEST_F(BridgeTest, RoutesAdmittedCallsToTheirFamilies) {
  ASSERT_TRUE(table_.ok()) << table_.error();
  struct Case {
    std::string command;
    nlohmann::json args;
    bool resolved;
    nlohmann::json answer;
  };
  // The errors mark how far a call got. Not granted in the table: "not allowed by ACL". Granted,
  // but no such family is registered: "plugin tray not found". Family present but command unknown
  // to it: "command plugin:process|restart not found". The app and event families are answered
  // without a plugin being passed in.
  const std::vector<Case> cases = {
      {"plugin:app|name", {}, true, "Trovik"},
      {"plugin:app|version", {}, true, "0.8.1"},
      {"plugin:app|identifier", {}, true, "com.ostravent.trovik-desktop"},
      {"plugin:app|bundle_type", {}, true, "deb"},
      {"plugin:process|exit", {}, true, "plugin ran exit"},
      {"plugin:process|restart", {}, false, "command plugin:process|restart not found"},
      {"plugin:tray|new", {}, false, "plugin tray not found"},
      {"plugin:window|title", {}, false, "plugin window not found"},
      {"install_trovik", {}, false, "command install_trovik not found"},
      {"no_such_command", {}, false, "Command no_such_command not allowed by ACL"},
      {"plugin:http|fetch_cancel",
       {},
       false,
       "Command plugin:http|fetch_cancel not allowed by ACL"},
      {"plugin:event|listen",
       {{"event", "a://b"}},
       false,
       "invalid args `handler` for command `plugin:event|listen`: expected an unsigned integer"},
  };
  for (const auto& c : cases) {
    auto [resolved, answer] = call("main", DASHBOARD, message(c.command, c.args, DASHBOARD));
    EXPECT_EQ(resolved, c.resolved) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command;
  }
}

TEST_F(BridgeTest, PluginCallsCarryTheirScope) {
  ASSERT_TRUE(table_.ok()) << table_.error();
  ASSERT_TRUE(call("main", DASHBOARD, message("plugin:http|fetch", {}, DASHBOARD)).first);
  ASSERT_EQ(http_->scopes.size(), 1U);
  // The embedded table grants fetch with five URL entries, and the plugin must receive all of
  // them. The grant for exit has none, so its scope arrives empty rather than holding those of
  // another command.
  EXPECT_EQ(http_->scopes[0].allow.size(), 5U);
  ASSERT_TRUE(call("main", DASHBOARD, message("plugin:process|exit", {}, DASHBOARD)).first);
  EXPECT_TRUE(process_->scopes.at(0).allow.empty());
}

TEST_F(BridgeTest, EventCommandsRegisterListenersAndEmit) {
  ASSERT_TRUE(table_.ok()) << table_.error();
  // Each send goes through a new bridge, so what is remembered between them can only be in host_
  // and app_.
  auto send = [&](const std::string& command, const nlohmann::json& args) {
    return call("main", DASHBOARD, message("plugin:event|" + command, args, DASHBOARD));
  };
  // The answer to listen is the handler number itself, and unlisten takes it back as eventId: 7 is
  // registered, returned and later removed, while 8 stays.
  EXPECT_EQ(send("listen", {{"event", "install://output"}, {"handler", 7}}).second, 7);
  EXPECT_EQ(send("listen", {{"event", "install://done"}, {"handler", 8}}).second, 8);
  EXPECT_EQ(host_.registries["main"].listeners_of("install://output"),
            std::vector<std::uint64_t>{7});
  send("unlisten", {{"event", "install://output"}, {"eventId", 7}});
  EXPECT_TRUE(host_.registries["main"].listeners_of("install://output").empty());
  EXPECT_EQ(host_.registries["main"].listeners_of("install://done"), std::vector<std::uint64_t>{8});

  // emit goes to the application, whereas emit_to goes to the host with its target. The second is
  // sent without a payload and must still be accepted.
  send("emit", {{"event", "x://y"}, {"payload", {{"a", 1}}}});
  const auto emitted = app_->events();
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_EQ(emitted[0].name, "x://y");
  EXPECT_EQ(emitted[0].payload, (nlohmann::json{{"a", 1}}));
  send("emit_to", {{"target", "main"}, {"event", "x://z"}});
  EXPECT_EQ(host_.emitted_to,
            (std::vector<std::pair<std::string, std::string>>{{"main", "x://z"}}));
}

TEST(SameOrigin, ComparesSchemeHostAndPortWithDefaults) {
  // A missing port counts as the scheme's default, 443 for https, and the path and query play no
  // part.
  EXPECT_TRUE(same_origin("https://a.example/x", "https://a.example:443/y?z"));
  EXPECT_TRUE(same_origin("http://LOCALHOST:3000/", "http://localhost:3000/b"));
  EXPECT_FALSE(same_origin("http://localhost:3000/", "http://localhost:3001/"));
  EXPECT_FALSE(same_origin("http://a.example/", "https://a.example/"));
  EXPECT_FALSE(same_origin("https://a.example/", "https://b.a.example/"));
  // Text that is no URL has no origin, so it does not even match itself.
  EXPECT_FALSE(same_origin("not a url", "not a url"));
  // Whether a page is local depends on its scheme; a web host that merely has the name in it does
  // not qualify.
  EXPECT_TRUE(page_origin_of("trovik://localhost/splashscreen.html").is_local);
  EXPECT_FALSE(page_origin_of("https://trovik.example/").is_local);
}

TEST(PageApiOrigins, AreTheOriginsGrantedInTheWindow) {
  auto table = manifest::CapabilityTable::build_embedded();
  ASSERT_TRUE(table.ok()) << table.error();
  auto main = page_api_origins(table.value(), "main");
  // The result is either the list of origins or an error text, which is printed if the check
  // fails.
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(main)) << std::get<1>(main);
  EXPECT_EQ(std::get<0>(main),
            (std::vector<std::string>{"trovik://localhost", std::string(build::DASHBOARD_URL),
                                      std::string(build::STAGING_DASHBOARD_URL),
                                      "http://localhost:3000"}));
  // A window without grants is no error: it gives an empty list.
  auto splash = page_api_origins(table.value(), "splashscreen");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(splash));
  EXPECT_TRUE(std::get<0>(splash).empty());
}

TEST(PageApiOrigins, SpellPatternsAsLocationOriginDoesAndRefuseMoreThanAnOrigin) {
  struct Case {
    std::string pattern;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Dash.Example:443/", "https://dash.example"},
      {"http://localhost:80", "http://localhost"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://*.example", std::nullopt},
      {"https://dash.example/app", std::nullopt},
      {"https://dash.example/?a", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string_view windows[] = {"main"};
    // One grant, for "main" alone, carries the pattern under test, so the list can hold nothing
    // but its origin.
    const manifest::generated::GrantRow grants[] = {{c.pattern, windows, {}, std::nullopt}};
    const manifest::generated::CommandRow rows[] = {{"get_staging_mode", grants}};
    auto table = manifest::CapabilityTable::build({rows, {}, {}, {}, true});
    // The table accepts even the patterns that are refused later, so that refusal comes from
    // page_api_origins.
    ASSERT_TRUE(table.ok()) << c.pattern << ": " << table.error();
    auto origins = page_api_origins(table.value(), "main");
    if (c.origin) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(origins)) << c.pattern;
      EXPECT_EQ(std::get<0>(origins), std::vector<std::string>{*c.origin}) << c.pattern;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(origins)) << c.pattern;
    }
  }
}

}  // namespace
}  // namespace trovik::shell
