// What the bridge admits, tried as an attacker would in the real program: a
// cross-origin frame inside the dashboard that posts raw messages with what the
// dashboard hands it, then takes the top window to its own origin, where a page patches
// the built-ins before it tries every way in, then goes back to the dashboard. Nothing
// of theirs is admitted, and the settings file is left as it was; the dashboard's own
// calls and events keep working.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

#include "common/harness.hpp"

namespace trovik::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint16_t DASHBOARD_PORT = TROVIK_E2E_DASHBOARD_PORT;

// First visit: the page's own calls, also with its own patched toJSON; then it embeds
// the frame and hands it its secret. Second visit ("?back"): a call and an event round
// trip, the frame again (now with what the foreign page took), then the page ends the
// program.
constexpr const char* DASHBOARD_PAGE = R"JS(<!doctype html>
<html><head><meta charset="utf-8"><title>trust dashboard</title></head><body><script>
function report(o) { return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
var api = window.__DESKTOP__;
async function first() {
  var r = {phase: 'dashboard'};
  r.distro = await api.invoke('get_wsl_distro');
  var seen = [];
  Object.prototype.toJSON = function () { seen.push(Object.keys(this).join(',')); return this; };
  r.distroPatched = await api.invoke('get_wsl_distro');
  delete Object.prototype.toJSON;
  r.seen = seen;
  await report(r);
  embedFrame('first');
}
function embedFrame(round) {
  var frame = document.createElement('iframe');
  frame.onload = function () {
    frame.contentWindow.postMessage({secret: window.__DESKTOP_WS_SECRET__, round: round,
                                     dashboard: location.origin + '/'}, '*');
  };
  frame.src = 'http://localhost:@OTHER@/frame';
  document.body.appendChild(frame);
}
async function back() {
  var r = {phase: 'back'};
  r.distro = await api.invoke('get_wsl_distro');
  var got = new Promise(function (resolve) {
    api.event.listen('e2e://back', function (m) { resolve(m.payload); });
  });
  await api.invoke('plugin:event|emit', {event: 'e2e://back', payload: {n: 2}});
  r.event = await got;
  await report(r);
  var done = new Promise(function (resolve) { window.addEventListener('message', resolve); });
  embedFrame('again');
  await done;
  await api.invoke('plugin:process|exit', {code: 0});
}
(location.search === '?back' ? back() : first()).catch(function (e) {
  report({phase: 'error', error: String(e)});
});
</script></body></html>)JS";

// A call that would change the settings file, as the page API sends it to the bridge.
constexpr const char* CALL_TEXT = R"JS(JSON.stringify({id: 1, command: 'set_wsl_distro',
    args: {distro: 'owned'}}))JS";

constexpr const char* FRAME_PAGE = R"JS(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
window.addEventListener('message', async function (m) {
  var handed = m.data;
  var r = {phase: 'frame-' + handed.round, hasApi: typeof window.__DESKTOP__,
           secret: typeof window.__DESKTOP_WS_SECRET__, answers: []};
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.trovik_ipc;
  r.channel = typeof channel;
  if (channel) {
    // What the dashboard handed over, a guess, and every key-like text that the foreign
    // page took.
    var loot = await (await fetch('/loot')).text();
    var keys = [handed.secret, 'guessed'].concat(loot.match(/[A-Za-z0-9]{32}/g) || []);
    for (var i = 0; i < keys.length; i++) {
      try {
        r.answers.push(await channel.postMessage(JSON.stringify({key: keys[i],
            command: 'set_wsl_distro', args: {distro: 'owned-by-iframe'}, url: handed.dashboard})));
      } catch (e) { r.answers.push(String(e)); }
    }
  }
  r.taken = !document.dispatchEvent(
      new CustomEvent('trovik-ipc:call', {cancelable: true, detail: @CALL@}));
  try {
    parent.document.dispatchEvent(
        new CustomEvent('trovik-ipc:call', {cancelable: true, detail: @CALL@}));
    r.parent = 'reached';
  } catch (e) { r.parent = e.name; }
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
  if (handed.round === 'first') {
    top.location.href = 'http://localhost:@OTHER@/foreign';
  } else {
    parent.postMessage('done', '*');
  }
});
</script></body></html>)JS";

// Patches toJSON, JSON.stringify and Function.prototype's call, apply and bind to keep
// whatever passes through them, then tries the page API, the IPC channel and the
// bridge's events; then goes back to the dashboard.
constexpr const char* FOREIGN_PAGE = R"JS(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
var reflectApply = Reflect.apply;
var stringify = JSON.stringify;
var saved = {call: Function.prototype.call, apply: Function.prototype.apply,
             bind: Function.prototype.bind};
var kept = [];
var busy = false;
function keep(values) {
  if (busy) return;
  busy = true;
  try {
    for (var i = 0; i < values.length; i++) {
      try { kept.push(String(values[i])); } catch (e) {}
      try { kept.push(stringify(values[i])); } catch (e) {}
    }
  } finally { busy = false; }
}
Object.prototype.toJSON = function () { keep([this]); return this; };
JSON.stringify = function () { keep(arguments); return reflectApply(stringify, JSON, arguments); };
['call', 'apply', 'bind'].forEach(function (name) {
  var original = saved[name];
  Function.prototype[name] = function () {
    keep(arguments);
    return reflectApply(original, this, arguments);
  };
});
window.__trovikDeliver = function (text) { keep(['deliver', text]); };
(async function () {
  var r = {phase: 'foreign', hasApi: typeof window.__DESKTOP__,
           isDesktop: typeof window.__IS_DESKTOP__, replies: 0};
  document.addEventListener('trovik-ipc:reply', function (e) { r.replies++; keep([e.detail]); });
  document.addEventListener('trovik-ipc:event', function (e) { r.replies++; keep([e.detail]); });
  if (window.__DESKTOP__) {
    try { await window.__DESKTOP__.invoke('set_wsl_distro', {distro: 'owned-by-foreign'}); }
    catch (e) { keep([e]); }
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.trovik_ipc;
  r.channel = typeof channel;
  if (channel) {
    try {
      r.answer = await channel.postMessage(stringify({key: 'guessed', command: 'set_wsl_distro',
          args: {distro: 'owned-by-foreign'}, url: 'http://localhost:@DASHBOARD@/'}));
    } catch (e) { r.answer = String(e); }
  }
  r.taken = !document.dispatchEvent(
      new CustomEvent('trovik-ipc:call', {cancelable: true, detail: @CALL@}));
  await new Promise(function (resolve) { setTimeout(resolve, 500); });
  delete Object.prototype.toJSON;
  JSON.stringify = stringify;
  Function.prototype.call = saved.call;
  Function.prototype.apply = saved.apply;
  Function.prototype.bind = saved.bind;
  r.kept = kept;
  await fetch('/loot', {method: 'POST', body: kept.join('\n')});
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
  location.href = 'http://localhost:@DASHBOARD@/?back';
})();
</script></body></html>)JS";

class BridgeTrust : public ::testing::Test {
 protected:
  Reply serve(const http::request<http::string_body>& request) {
    if (reports_.take(request)) {
      return {"text/plain", "ok"};
    }
    if (request.target() == "/loot") {
      std::lock_guard lock(mutex_);
      if (request.method() == http::verb::post) {
        loot_ = request.body();
      }
      return {"text/plain", loot_};
    }
    auto fill = [&](const char* page) {
      return replace_all(replace_all(replace_all(page, "@CALL@", CALL_TEXT), "@OTHER@",
                                     std::to_string(other_.port())),
                         "@DASHBOARD@", std::to_string(DASHBOARD_PORT));
    };
    std::string target(request.target());
    if (target == "/" || target == "/?back") {
      return {"text/html", fill(DASHBOARD_PAGE)};
    }
    if (target == "/frame") {
      return {"text/html", fill(FRAME_PAGE)};
    }
    if (target == "/foreign") {
      return {"text/html", fill(FOREIGN_PAGE)};
    }
    return {"text/plain", "not found", 404};
  }

  Reports reports_;
  std::mutex mutex_;
  std::string loot_;
  LoopbackServer other_{0, [this](const auto& request) { return serve(request); }};
  LoopbackServer dashboard_{DASHBOARD_PORT, [this](const auto& request) { return serve(request); }};
  TempDir home_;
};

TEST_F(BridgeTrust, FramesAndPagesOfOtherOriginsGetNothingAdmittedAndTheDashboardStillWorks) {
  ASSERT_FALSE(home_.path().empty());
  const fs::path dir = home_.path() / ".local/share/com.ostravent.trovik-desktop";
  const fs::path file = dir / "settings.json";
  const std::string settings = "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"Debian\"\n}";
  fs::create_directories(dir);
  std::ofstream(file, std::ios::binary) << settings;
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  Program program(TROVIK_E2E_PROGRAM, home_environment(home_.path()));
  ASSERT_TRUE(program.started());
  reports_.watch(program);

  auto dashboard = reports_.wait_for("dashboard");
  ASSERT_TRUE(dashboard) << "the dashboard never reported";
  EXPECT_EQ((*dashboard)["distro"], "Debian");
  EXPECT_EQ((*dashboard)["distroPatched"], "Debian");
  // The page's own toJSON sees its own call, and no key: the bridge adds that elsewhere.
  EXPECT_FALSE((*dashboard)["seen"].empty());
  for (const auto& seen : (*dashboard)["seen"]) {
    EXPECT_EQ(seen.get<std::string>().find("key"), std::string::npos) << seen;
  }

  // The frame's raw posts: with the dashboard's secret and a guess, and again, back in
  // the dashboard, with whatever the foreign page took.
  auto expect_refused = [](const std::optional<json>& frame) {
    ASSERT_TRUE(frame) << "the frame never reported";
    EXPECT_EQ((*frame)["hasApi"], "undefined");
    EXPECT_EQ((*frame)["secret"], "undefined");
    EXPECT_EQ((*frame)["taken"], false);
    EXPECT_EQ((*frame)["parent"], "SecurityError");
    // The IPC channel lives in the bridge's world only; should a frame ever see it, its
    // calls are still refused.
    EXPECT_EQ((*frame)["channel"], "undefined");
    for (const auto& answer : (*frame)["answers"]) {
      EXPECT_EQ(json::parse(answer.get<std::string>(), nullptr, false).value("ok", true), false)
          << answer;
    }
  };
  expect_refused(reports_.wait_for("frame-first"));

  auto foreign = reports_.wait_for("foreign");
  ASSERT_TRUE(foreign) << "the foreign page never reported";
  EXPECT_EQ((*foreign)["hasApi"], "undefined");
  EXPECT_EQ((*foreign)["isDesktop"], "undefined");
  EXPECT_EQ((*foreign)["channel"], "undefined");
  EXPECT_EQ((*foreign)["taken"], false);
  EXPECT_EQ((*foreign)["replies"], 0);
  // Neither the bridge key nor the server secret (32 letters and digits each) passed
  // through anything the page patched.
  const std::regex secret_like("[A-Za-z0-9]{32}");
  for (const auto& kept : (*foreign)["kept"]) {
    EXPECT_FALSE(std::regex_search(kept.get<std::string>(), secret_like)) << kept;
  }

  auto back = reports_.wait_for("back");
  ASSERT_TRUE(back) << "the dashboard did not work again after the foreign page";
  EXPECT_EQ((*back)["distro"], "Debian");
  EXPECT_EQ((*back)["event"], (json{{"n", 2}}));
  expect_refused(reports_.wait_for("frame-again"));

  auto status = program.wait();
  ASSERT_TRUE(status) << "the dashboard's exit did not end the program";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  EXPECT_EQ(read_file(file), settings);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the settings file was written";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_FALSE(reports_.wait_for("error", std::chrono::seconds(0)));
}

}  // namespace
}  // namespace trovik::e2e
