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

// Fixed, so that posted messages can be compared as whole texts. It has the shape draw_bridge_key
// gives: 32 letters and digits.
constexpr const char* KEY = "Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq0Zq";

std::string read_core_script() {
  // Read from the source tree at run time, so the tree has to be present where the test runs.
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

// A JavaScriptCore context with a fake top-level window: a location, a document that
// dispatches events to its listeners, and the IPC channel, whose postMessage records each
// message and answers with the envelope in `reply`. The bridge and the page API scripts
// share this one context; in WebKit each has a world of its own, and only the document
// between them.
class Page {
 public:
  // With `top` false, window.top becomes some other object, which is how a document inside a frame
  // looks to the scripts.
  explicit Page(const std::string& origin, bool top = true)
      : context_(jsc_context_new_with_virtual_machine(shared_machine())) {
    // These are globals declared with var, so later evaluations can read `posted` and replace
    // `reply`. Dispatch is synchronous and walks a copy of the listener list, so a listener may
    // add others while it runs. postMessage expects JSON text, reads `reply` at the moment of the
    // call and answers through a promise. Setting `reply` to undefined gives an answer without an
    // envelope.
    run("var window = globalThis; var posted = [];"
        "var reply = {ok: true, value: null}; var encode = JSON.stringify;"
        "function EventTarget() { this.listeners = {}; }"
        "EventTarget.prototype.addEventListener = function (type, fn) {"
        "  (this.listeners[type] = this.listeners[type] || []).push(fn); };"
        "EventTarget.prototype.dispatchEvent = function (event) {"
        "  (this.listeners[event.type] || []).slice().forEach(function (fn) { fn(event); });"
        "  return !event.defaultPrevented; };"
        "function CustomEvent(type, init) { this.type = type; this.detail = init.detail;"
        "  this.cancelable = !!init.cancelable; this.defaultPrevented = false; }"
        "CustomEvent.prototype.preventDefault = function () {"
        "  if (this.cancelable) this.defaultPrevented = true; };"
        "var document = new EventTarget();"
        "window.top = " +
        std::string(top ? "window" : "{}") +
        ";"
        "window.location = {href: '" +
        origin + "/page', origin: '" + origin +
        "'};"
        "window.webkit = {messageHandlers: {trovik_ipc: {postMessage: function (m) {"
        "  posted.push(JSON.parse(m));"
        "  return Promise.resolve(reply === undefined ? undefined : encode(reply)); }}}};");
  }
  ~Page() { g_object_unref(context_); }

  // Evaluates `script`; its result as JSON text ("undefined" for none). Promise jobs
  // run before the next evaluation.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    // A thrown error is kept in the context, not in the returned value. The message is copied
    // before the exception is cleared, since the context owns it, and clearing keeps the error
    // from showing up in the next run.
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      std::string message = jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
      g_object_unref(value);
      return "exception: " + message;
    }
    std::string text = "undefined";
    if (!jsc_value_is_undefined(value)) {
      // The result is JSON, so a string comes back with its quotes: 'x' gives "\"x\"". A value
      // with no JSON form, such as a function, gives null here and is reported as "undefined".
      char* json = jsc_value_to_json(value, 0);
      text = json != nullptr ? json : "undefined";
      g_free(json);
    }
    g_object_unref(value);
    return text;
  }

  // The bridge script for `origins`, then the core page API script, as a window with
  // those origins gets them.
  void load_scripts(const std::vector<std::string>& origins) {
    // The expected "undefined" also proves that the script did not throw, since an error would
    // come back as "exception: ...". The bridge goes first, so its listener is in place before the
    // page API can send a call.
    EXPECT_EQ(run(bridge_script(KEY, origins)), "undefined");
    EXPECT_EQ(run(read_core_script()), "undefined");
  }

 private:
  JSCContext* context_;
};

class CoreScript : public ::testing::Test {
 protected:
  // The page's origin is the one origin the bridge is given, so calls in these tests get through.
  void SetUp() override { page_.load_scripts({"https://dashboard.example"}); }
  Page page_{"https://dashboard.example"};
};

TEST_F(CoreScript, InvokeGoesThroughTheBridgeWithKeyAndLocationAndSettlesByTheEnvelope) {
  // Each invoke has its own run because `reply` is one shared variable. The promise jobs of one
  // run finish before the next, so the outcomes are collected in the order of the calls.
  page_.run(
      "var outcome = [];"
      "reply = {ok: true, value: 'Trovik'};"
      "window.__DESKTOP__.invoke('plugin:app|name').then(function (v) { outcome.push(['ok', v]); "
      "});");
  page_.run(
      "reply = {ok: false, error: 'Command x not allowed by ACL'};"
      "window.__DESKTOP__.invoke('x', {a: 1}).catch(function (e) { outcome.push(['err', e]); });");
  page_.run(
      "reply = undefined;"
      "window.__DESKTOP__.invoke('y').catch(function (e) { outcome.push(['err', e]); });");
  // One outcome for each kind of answer: an ok envelope resolves with its value, a failed one
  // rejects with its error text, and a missing envelope rejects with "no answer".
  EXPECT_EQ(page_.run("outcome"),
            R"([["ok","Trovik"],["err","Command x not allowed by ACL"],["err","no answer"]])");
  // The page passes neither key nor url to invoke, yet both are in the posted message. The first
  // call was made without arguments and is sent with an empty object. The third message is left
  // out of the comparison.
  EXPECT_EQ(
      page_.run("posted.slice(0, 2)"),
      std::string(R"([{"key":")") + KEY +
          R"(","command":"plugin:app|name","args":{},"url":"https://dashboard.example/page"},)" +
          R"({"key":")" + KEY +
          R"(","command":"x","args":{"a":1},"url":"https://dashboard.example/page"}])");
}

TEST_F(CoreScript, EventsReachTheListenersTheShellNamesUntilUnlistened) {
  // Both listen calls are answered with the value 1, while the handlers are numbered by the page:
  // 1 for the first and 2 for the second. `stop` is filled in by a promise job, so it can be used
  // from the next run on.
  page_.run(
      "var got = []; var stop = null;"
      "reply = {ok: true, value: 1};"
      "window.__DESKTOP__.event.listen('install://output', function (m) { got.push(m); })"
      "  .then(function (unlisten) { stop = unlisten; });"
      "window.__DESKTOP__.event.listen('install://done', function (m) { got.push('wrong'); });");
  EXPECT_EQ(page_.run("posted.map(function (p) { return [p.command, p.args]; })"),
            R"([["plugin:event|listen",{"event":"install://output","handler":1}],)"
            R"(["plugin:event|listen",{"event":"install://done","handler":2}]])");

  // The last argument lists the handler numbers to call, here the first listener alone. U+2028 is
  // a line separator that older JavaScript did not accept raw inside a string literal, so the
  // payload checks that such text survives being put into a script.
  page_.run(event_dispatch_script("install://output", {{"line", "hi \u2028 ü"}}, {1}));
  EXPECT_EQ(page_.run("got"), R"([{"event":"install://output","payload":{"line":"hi )"
                              "\u2028 ü\"}}]");

  page_.run("stop();");
  // posted[0] and posted[1] are the two listen calls, so the unlisten call is at index 2.
  EXPECT_EQ(page_.run("posted[2].command + ' ' + JSON.stringify(posted[2].args)"),
            R"("plugin:event|unlisten {\"event\":\"install://output\",\"eventId\":1}")");
  // An event may still name a handler that the page has dropped. It has to be ignored, so the
  // count stays at 1.
  page_.run(event_dispatch_script("install://output", {{"line", "late"}}, {1}));
  EXPECT_EQ(page_.run("got.length"), "1");
}

TEST(BridgeScript, TakesCallsOnlyInTopLevelDocumentsOfTheExactOrigins) {
  const std::vector<std::string> origins = {"https://dashboard.example", "http://localhost:3000"};
  struct Case {
    std::string origin;
    bool top;
    bool taken;
  };
  // The refused rows differ from an allowed one in a single point: a frame instead of the top
  // window, a port that merely begins with 3000, or http for https. "null" is the origin browsers
  // report for documents without a real one, such as sandboxed frames.
  const std::vector<Case> cases = {
      {"https://dashboard.example", true, true},   {"http://localhost:3000", true, true},
      {"https://dashboard.example", false, false}, {"http://localhost:30000", true, false},
      {"http://dashboard.example", true, false},   {"null", true, false},
  };
  for (const auto& c : cases) {
    // A new page for each row, so `posted` starts empty and no listener is left from the row
    // before.
    Page page(c.origin, c.top);
    page.load_scripts(origins);
    page.run(
        "var outcome = null;"
        "window.__DESKTOP__.invoke('x').then(function () { outcome = 'resolved'; },"
        "  function (e) { outcome = e; });");
    EXPECT_EQ(page.run("posted.length"), c.taken ? "1" : "0") << c.origin << " top " << c.top;
    // A refused call is rejected with a text, so the page does not wait forever on a promise that
    // nobody settles.
    EXPECT_EQ(page.run("outcome"),
              c.taken ? "\"resolved\"" : "\"the desktop bridge is not available\"")
        << c.origin;
    // No event the page can send makes the bridge post outside the origins.
    page.run(
        "document.dispatchEvent(new CustomEvent('trovik-ipc:call',"
        "  {detail: JSON.stringify({id: 99, command: 'y', args: {}})}));");
    // The hand-made event counts as a second call where the bridge is active, which shows that the
    // event has the right form. The zero in the other rows is therefore due to the origin and not
    // to a malformed event.
    EXPECT_EQ(page.run("posted.length"), c.taken ? "2" : "0") << c.origin;
  }
}

TEST(BridgeScript, IgnoresCallEventsThatAreNotCalls) {
  Page page("https://dashboard.example");
  page.load_scripts({"https://dashboard.example"});
  // In turn: an object where text is expected, broken JSON, a call without an id, an id that is
  // text and not a number, and JSON null. The listener counts replies, so an error answer to one
  // of them would be noticed too.
  page.run(
      "var answers = 0;"
      "document.addEventListener('trovik-ipc:reply', function () { answers++; });"
      "[{id: 1}, '{', '{\"command\":\"x\"}', '{\"id\":\"1\",\"command\":\"x\"}', 'null']"
      "  .forEach(function (detail) {"
      "    document.dispatchEvent(new CustomEvent('trovik-ipc:call', {detail: detail}));"
      "  });");
  EXPECT_EQ(page.run("posted.length"), "0");
  EXPECT_EQ(page.run("answers"), "0");
}

TEST(OriginGuard, RunsOnlyInDocumentsOfTheExactOrigins) {
  const std::vector<std::string> origins = {
      "https://dashboard.example", "https://staging.dashboard.example", "http://localhost:3000"};
  struct Case {
    std::string origin;
    bool runs;
  };
  // The near misses rule out loose comparison: port 30000 starts with the allowed 3000, and the
  // host ending in evil.example starts with an allowed host. Port 51090 has the right host but is
  // not listed.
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
    // Comparing with true turns an unset variable into "false", so both outcomes come back as a
    // JSON boolean.
    EXPECT_EQ(page.run("window.__IS_DESKTOP__ === true"), c.runs ? "true" : "false") << c.origin;
  }
}

TEST(OriginGuard, AllowListNamesSchemeAndHostOnly) {
  auto list = allow_list_for(
      {"https://dashboard.example", "http://localhost:3000", "http://localhost:51090"});
  ASSERT_TRUE(list);
  // Ports are dropped and equal results merged, so three origins give two patterns. Such a list
  // can't tell localhost:3000 from another port on localhost; that distinction is left to the
  // check inside origin_guarded_script.
  EXPECT_EQ(*list, (std::vector<std::string>{"https://dashboard.example/*", "http://localhost/*"}));
  // An origin without a scheme gives no list at all, not a shorter one.
  EXPECT_FALSE(allow_list_for({"dashboard.example"}));
}

TEST(BridgeKey, IsThirtyTwoAlphanumericsAndFreshEachTime) {
  std::string first = draw_bridge_key();
  EXPECT_EQ(first.size(), 32U);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  // With 62 possible characters in each of 32 places, two fresh draws are equal only with
  // negligible chance.
  EXPECT_NE(first, draw_bridge_key());
}

}  // namespace
}  // namespace trovik::shell
