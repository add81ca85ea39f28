// The page-side scripts, run in a bare JavaScriptCore context that plays the page.

#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/events.hpp"
#include "shell/page_scripts.hpp"

namespace trovik::shell {
namespace {

constexpr const char* KEY = "Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq";

std::string read_core_script() {
  std::ifstream in(std::string(TROVIK_SOURCE_DIR) + "/src/shell/page_api/core.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One virtual machine for the whole test program, never released: tearing a JSC
// machine down runs inline library code that the sanitizers misread.
JSCVirtualMachine* shared_machine() {
  static JSCVirtualMachine* machine = jsc_virtual_machine_new();
  return machine;
}

// A JavaScriptCore context with a fake window: a location and the IPC channel, whose
// postMessage records each message and answers with the envelope in `reply`.
class Page {
 public:
  explicit Page(const std::string& origin)
      : context_(jsc_context_new_with_virtual_machine(shared_machine())) {
    run("var window = globalThis; var posted = [];"
        "var reply = {ok: true, value: null}; var encode = JSON.stringify;"
        "window.location = {href: '" +
        origin + "/page', origin: '" + origin +
        "'};"
        "window.webkit = {messageHandlers: {trovik_ipc: {postMessage: function (m) {"
        "  posted.push(JSON.parse(m)); return Promise.resolve(encode(reply)); }}}};");
  }
  ~Page() { g_object_unref(context_); }

  // Evaluates `script`; its result as JSON text ("undefined" for none). Promise jobs
  // run before the next evaluation.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      std::string message = jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
      g_object_unref(value);
      return "exception: " + message;
    }
    std::string text = "undefined";
    if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      text = json != nullptr ? json : "undefined";
      g_free(json);
    }
    g_object_unref(value);
    return text;
  }

 private:
  JSCContext* context_;
};

class CoreScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto script = core_script_with_key(read_core_script(), KEY);
    ASSERT_TRUE(script) << "the core script has no key placeholder";
    EXPECT_EQ(page_.run(*script), "undefined");
  }
  Page page_{"https://dashboard.example"};
};

TEST_F(CoreScript, InvokePostsKeyCommandArgsAndUrlAndSettlesByTheEnvelope) {
  page_.run(
      "var outcome = [];"
      "reply = {ok: true, value: 'Trovik'};"
      "window.__DESKTOP__.invoke('plugin:app|name').then(function (v) { outcome.push(['ok', v]); "
      "});");
  page_.run(
      "reply = {ok: false, error: 'Command x not allowed by ACL'};"
      "window.__DESKTOP__.invoke('x', {a: 1}).catch(function (e) { outcome.push(['err', e]); });");
  EXPECT_EQ(page_.run("outcome"), R"([["ok","Trovik"],["err","Command x not allowed by ACL"]])");
  EXPECT_EQ(
      page_.run("posted"),
      std::string(R"([{"key":")") + KEY +
          R"(","command":"plugin:app|name","args":{},"url":"https://dashboard.example/page"},)" +
          R"({"key":")" + KEY +
          R"(","command":"x","args":{"a":1},"url":"https://dashboard.example/page"}])");
}

TEST_F(CoreScript, KeyStaysInsideTheScript) {
  // The page replaces built-ins after the script ran; calls still carry the key, but
  // nothing the page can reach ever sees it.
  page_.run(
      "var seen = [];"
      "JSON.stringify = function (o) { seen.push(o); return '{}'; };"
      "window.__DESKTOP__.invoke('x');"
      "try { window.__DESKTOP__ = {}; } catch (e) {}");
  EXPECT_EQ(page_.run("seen.length"), "0");
  EXPECT_EQ(page_.run("posted.length"), "1");
  EXPECT_EQ(page_.run("String(window.__DESKTOP__.invoke).indexOf('" + std::string(KEY) + "')"),
            "-1");
  EXPECT_EQ(page_.run("typeof window.__DESKTOP__.event.listen"), "\"function\"");
}

TEST_F(CoreScript, EventsReachTheListenersTheShellNamesUntilUnlistened) {
  page_.run(
      "var got = []; var stop = null;"
      "reply = {ok: true, value: 1};"
      "window.__DESKTOP__.event.listen('install://output', function (m) { got.push(m); })"
      "  .then(function (unlisten) { stop = unlisten; });"
      "window.__DESKTOP__.event.listen('install://done', function (m) { got.push('wrong'); });");
  EXPECT_EQ(page_.run("posted.map(function (p) { return [p.command, p.args]; })"),
            R"([["plugin:event|listen",{"event":"install://output","handler":1}],)"
            R"(["plugin:event|listen",{"event":"install://done","handler":2}]])");

  page_.run(event_dispatch_script("install://output", {{"line", "hi"}}, {1}));
  EXPECT_EQ(page_.run("got"), R"([{"event":"install://output","payload":{"line":"hi"}}])");

  page_.run("stop();");
  EXPECT_EQ(page_.run("posted[2].command + ' ' + JSON.stringify(posted[2].args)"),
            R"("plugin:event|unlisten {\"event\":\"install://output\",\"eventId\":1}")");
  page_.run(event_dispatch_script("install://output", {{"line", "late"}}, {1}));
  EXPECT_EQ(page_.run("got.length"), "1");
}

TEST(OriginGuard, RunsOnlyInDocumentsOfTheExactOrigins) {
  const std::vector<std::string> origins = {
      "https://dashboard.example", "https://staging.dashboard.example", "http://localhost:3000"};
  struct Case {
    std::string origin;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"https://dashboard.example", true},
      {"https://staging.dashboard.example", true},
      {"http://localhost:3000", true},
      {"http://localhost:30000", false},
      {"http://localhost:51090", false},
      {"http://dashboard.example", false},
      {"https://dashboard.example.evil.example", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    Page page(c.origin);
    page.run(origin_guarded_script("window.__IS_DESKTOP__=true;", origins));
    EXPECT_EQ(page.run("window.__IS_DESKTOP__ === true"), c.runs ? "true" : "false") << c.origin;
  }
}

TEST(OriginGuard, AllowListNamesSchemeAndHostOnly) {
  auto list = allow_list_for(
      {"https://dashboard.example", "http://localhost:3000", "http://localhost:51090"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"https://dashboard.example/*", "http://localhost/*"}));
  EXPECT_FALSE(allow_list_for({"dashboard.example"}));
}

TEST(BridgeKey, IsThirtyTwoAlphanumericsAndFreshEachTime) {
  std::string first = draw_bridge_key();
  EXPECT_EQ(first.size(), 32U);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  EXPECT_NE(first, draw_bridge_key());
  EXPECT_FALSE(core_script_with_key("no placeholder here", first));
}

}  // namespace
}  // namespace trovik::shell
