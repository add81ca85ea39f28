// The desktop program end to end: its start-up, windows, page globals, IPC bridge and
// main socket, against a dashboard page that this test serves on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "common/harness.hpp"

namespace trovik::e2e {
namespace {

constexpr std::uint16_t DASHBOARD_PORT = TROVIK_E2E_DASHBOARD_PORT;

// The dashboard: phase 1 checks the globals, a command, an event round trip, waits to be
// shown, opens the main socket and then goes to a page of another origin; phase 2
// (after that page sends it back) opens the main socket and sends "terminate".
constexpr const char* DASHBOARD_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test dashboard</title></head>
<body><p>dashboard text</p><iframe src="http://localhost:@OTHER@/frame"></iframe>
<script>
function report(o) { return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
function whenVisible() {
  return new Promise(function (resolve) {
    (function check() {
      if (document.visibilityState === 'visible') resolve(); else setTimeout(check, 50);
    })();
  });
}
function openMain() {
  return new Promise(function (resolve, reject) {
    var ws = new WebSocket(window.__DESKTOP_WS_URL__ + '/ws', [window.__DESKTOP_WS_SECRET__]);
    ws.onmessage = function (m) { resolve({ws: ws, message: JSON.parse(m.data)}); };
    ws.onerror = function () { reject('main socket failed'); };
  });
}
async function phase1() {
  var api = window.__DESKTOP__;
  var r = {phase: 'globals', isDesktop: window.__IS_DESKTOP__,
           secret: window.__DESKTOP_WS_SECRET__, wsUrl: window.__DESKTOP_WS_URL__};
  r.name = await api.invoke('plugin:app|name');
  var received;
  var got = new Promise(function (resolve) { received = resolve; });
  var unlisten = await api.event.listen('e2e://ping', function (m) { received(m); });
  await api.invoke('plugin:event|emit', {event: 'e2e://ping', payload: {n: 1}});
  r.event = await got;
  await unlisten();
  try { await api.invoke('no_such_command'); r.unknown = 'resolved'; } catch (e) { r.unknown = e; }
  await report(r);
  await whenVisible();
  var keys = [];
  var redo = new Promise(function (resolve) {
    document.addEventListener('keydown', function (e) {
      if (e.code !== 'KeyZ') return;
      keys.push({key: e.key, code: e.code, meta: e.metaKey, shift: e.shiftKey, ctrl: e.ctrlKey,
                 trusted: e.isTrusted});
      if (e.metaKey) resolve();
    });
  });
  await report({phase: 'visible'});
  await redo;
  await report({phase: 'keys', keys: keys});
  var selectKeys = 0;
  document.addEventListener('keydown', function (e) { if (e.code === 'KeyA') selectKeys++; });
  var selected = new Promise(function (resolve) {
    document.addEventListener('selectionchange', function () {
      var text = String(document.getSelection());
      if (text) resolve(text);
    });
  });
  await report({phase: 'select-ready'});
  await report({phase: 'selected', text: await selected, keydowns: selectKeys});
  var main = await openMain();
  await report({phase: 'opened', message: main.message, protocol: main.ws.protocol});
  main.ws.close();
  location.href = 'http://localhost:@OTHER@/other';
}
async function phase2() {
  await whenVisible();
  var main = await openMain();
  await report({phase: 'terminating', key: main.message.key});
  main.ws.send(JSON.stringify({key: 'terminate'}));
}
(location.search === '?phase=2' ? phase2() : phase1()).catch(function (e) {
  report({phase: 'error', error: String(e)});
});
</script></body></html>)";

// A page of another origin shown in the main window, and a frame of that origin
// inside the dashboard that posts on the bridge directly, without the key.
constexpr const char* OTHER_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var r = {phase: 'other', isDesktop: typeof window.__IS_DESKTOP__,
           secret: typeof window.__DESKTOP_WS_SECRET__, wsUrl: typeof window.__DESKTOP_WS_URL__,
           hasApi: !!window.__DESKTOP__};
  try { await window.__DESKTOP__.invoke('get_staging_mode'); r.invoke = 'resolved'; }
  catch (e) { r.invoke = String(e); }
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
  location.href = 'http://localhost:@DASHBOARD@/?phase=2';
})();
</script></body></html>)";

constexpr const char* FRAME_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var r = {phase: 'frame', hasApi: !!window.__DESKTOP__, secret: typeof window.__DESKTOP_WS_SECRET__};
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.trovik_ipc;
  if (!channel) {
    r.direct = 'no channel';
  } else {
    try {
      var reply = await channel.postMessage(JSON.stringify({key: 'guessed', command: 'get_staging_mode',
          args: {}, url: 'http://localhost:@DASHBOARD@/'}));
      r.direct = JSON.parse(reply);
    } catch (e) { r.direct = String(e); }
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script></body></html>)";

class DesktopProgram : public ::testing::Test {
 protected:
  Reply serve(const http::request<http::string_body>& request) {
    if (reports_.take(request)) {
      return {"text/plain", "ok"};
    }
    std::string target(request.target());
    auto fill = [&](const char* page) {
      return replace_all(replace_all(page, "@OTHER@", std::to_string(other_.port())), "@DASHBOARD@",
                         std::to_string(DASHBOARD_PORT));
    };
    if (target == "/" || target == "/?phase=2") {
      return {"text/html", fill(DASHBOARD_PAGE)};
    }
    if (target == "/other") {
      return {"text/html", fill(OTHER_PAGE)};
    }
    if (target == "/frame") {
      return {"text/html", fill(FRAME_PAGE)};
    }
    return {"text/plain", "not found", 404};
  }

  Reports reports_;
  LoopbackServer other_{0, [this](const auto& request) { return serve(request); }};
  LoopbackServer dashboard_{DASHBOARD_PORT, [this](const auto& request) { return serve(request); }};
  TempDir home_;
};

TEST_F(DesktopProgram, DashboardGetsGlobalsAndBridgeOtherOriginsDoNotThenTerminateEndsWithZero) {
  ASSERT_FALSE(home_.path().empty());
  Program program(TROVIK_E2E_PROGRAM, home_environment(home_.path()));
  ASSERT_TRUE(program.started());
  reports_.watch(program);

  auto globals = reports_.wait_for("globals");
  ASSERT_TRUE(globals) << "the dashboard page never reported";
  EXPECT_EQ((*globals)["isDesktop"], true);
  std::string secret = (*globals).value("secret", "");
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9]{32}"))) << secret;
  EXPECT_TRUE(
      std::regex_match((*globals).value("wsUrl", ""), std::regex("ws://localhost:5105[0-4]")))
      << (*globals)["wsUrl"];
  EXPECT_EQ((*globals)["name"], "Trovik");
  EXPECT_EQ((*globals)["event"],
            (nlohmann::json{{"event", "e2e://ping"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ((*globals)["unknown"], "Command no_such_command not allowed by ACL");

  auto frame = reports_.wait_for("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["hasApi"], false);
  EXPECT_EQ((*frame)["secret"], "undefined");
  if ((*frame)["direct"].is_object()) {
    EXPECT_EQ((*frame)["direct"]["ok"], false);
    EXPECT_EQ((*frame)["direct"]["error"], "Command get_staging_mode not allowed by ACL");
  } else {
    EXPECT_EQ((*frame)["direct"], "no channel");
  }

  ASSERT_TRUE(reports_.wait_for("visible")) << "the main window was never shown";
  // Shown main, closed splash: one viewable window with the title. The destroy may
  // reach the X server a moment after the page sees itself shown.
  int viewable = -1;
  for (int i = 0; i < 200 && viewable != 1; ++i) {
    viewable = viewable_windows_titled("Trovik");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(viewable, 1);

  // Ctrl+Shift+Z in the main window picks Redo, which replays it in the page as a
  // Meta+Shift+Z keydown; the page never sees the real key press.
  ASSERT_TRUE(press_keys({"Control_L", "Shift_L", "z"}));
  auto keys = reports_.wait_for("keys");
  ASSERT_TRUE(keys) << "the page never got the replayed redo";
  EXPECT_EQ((*keys)["keys"],
            nlohmann::json::parse(R"([{"key":"z","code":"KeyZ","meta":true,)"
                                  R"("shift":true,"ctrl":false,"trusted":false}])"));

  // Ctrl+A picks the Edit menu's Select All, which the shell carries out on the main
  // window's web view: the page sees the selection, never the key press.
  ASSERT_TRUE(reports_.wait_for("select-ready"));
  ASSERT_TRUE(press_keys({"Control_L", "a"}));
  auto selected = reports_.wait_for("selected");
  ASSERT_TRUE(selected) << "Select All selected nothing in the page";
  EXPECT_NE((*selected)["text"].get<std::string>().find("dashboard text"), std::string::npos);
  EXPECT_EQ((*selected)["keydowns"], 0);

  auto opened = reports_.wait_for("opened");
  ASSERT_TRUE(opened) << "no \"opened\" on the main socket";
  EXPECT_EQ((*opened)["message"]["key"], "opened");
  EXPECT_EQ((*opened)["message"]["data"].value("clientId", "").size(), 36U);
  EXPECT_EQ((*opened)["protocol"], secret);

  auto other = reports_.wait_for("other");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["isDesktop"], "undefined");
  EXPECT_EQ((*other)["secret"], "undefined");
  EXPECT_EQ((*other)["wsUrl"], "undefined");
  EXPECT_EQ((*other)["hasApi"], false);
  EXPECT_NE((*other)["invoke"], "resolved");

  auto terminating = reports_.wait_for("terminating");
  ASSERT_TRUE(terminating);
  auto status = program.wait();
  ASSERT_TRUE(status) << "the program did not end after \"terminate\"";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(reports_.wait_for("error", std::chrono::seconds(0)));
}

// Nothing answers on the dashboard origin: the load fails, the main window stays
// hidden, and after the splash timeout the splash page shows its red error text. The
// user then closes the splash, the one window they can see: the program ends.
TEST(DesktopProgramOffline, SplashShowsItsErrorAndClosingItEndsTheProgramWithZero) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  Program program(TROVIK_E2E_PROGRAM, home_environment(home.path()));
  ASSERT_TRUE(program.started());
  // Poll well past the 20-second timeout; each look also checks that only the splash
  // window is up.
  bool error_shown = false;
  int most_viewable = 0;
  for (int i = 0; i < 120 && !error_shown && !program.ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    most_viewable = std::max(most_viewable, viewable_windows_titled("Trovik"));
    error_shown = window_shows_colour("Trovik", 0xdc, 0x26, 0x26);
  }
  EXPECT_TRUE(error_shown) << "the splash page never showed its error text; " << program.account();
  EXPECT_EQ(most_viewable, 1);
  EXPECT_EQ(viewable_windows_titled("Trovik"), 1);
  ASSERT_FALSE(program.ended()) << program.account();

  EXPECT_EQ(close_windows_titled("Trovik"), 1);
  auto status = program.wait();
  ASSERT_TRUE(status) << "the program ran on with only its hidden window";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Reports the cookies it sees, sets one more from its script, then ends the program.
constexpr const char* COOKIE_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var seen = document.cookie;
  document.cookie = 'scripted=yes; max-age=86400; path=/';
  await fetch('/report', {method: 'POST', body: JSON.stringify(
      {phase: 'cookies@LAUNCH@', seen: seen, after: document.cookie})});
  await window.__DESKTOP__.invoke('plugin:process|exit', {code: 0});
})();
</script></body></html>)";

class WebSession : public ::testing::Test {
 protected:
  Reply serve(const http::request<http::string_body>& request) {
    if (reports_.take(request)) {
      return {"text/plain", "ok"};
    }
    if (request.target() != "/") {
      return {"text/plain", "not found", 404};
    }
    const int launch = launch_;
    {
      std::lock_guard lock(mutex_);
      cookie_headers_[launch] = std::string(request[http::field::cookie]);
    }
    Reply reply{"text/html", replace_all(COOKIE_PAGE, "@LAUNCH@", std::to_string(launch))};
    reply.headers.emplace_back("Set-Cookie", "served=yes; Max-Age=86400; Path=/");
    return reply;
  }

  // Runs the program once for the user with this home until the page has ended it; the
  // page's report.
  nlohmann::json launch(const std::filesystem::path& home) {
    const int number = ++launch_;
    Program program(TROVIK_E2E_PROGRAM, home_environment(home));
    EXPECT_TRUE(program.started());
    reports_.watch(program);
    auto report = reports_.wait_for("cookies" + std::to_string(number));
    EXPECT_TRUE(report) << "launch " << number << " never reported";
    auto status = program.wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "launch " << number;
    return report.value_or(nlohmann::json::object());
  }

  std::string cookie_header(int launch) {
    std::lock_guard lock(mutex_);
    return cookie_headers_[launch];
  }

  Reports reports_;
  std::atomic<int> launch_ = 0;
  std::mutex mutex_;
  std::map<int, std::string> cookie_headers_;
  LoopbackServer dashboard_{DASHBOARD_PORT, [this](const auto& request) { return serve(request); }};
  TempDir first_home_;
  TempDir second_home_;
};

TEST_F(WebSession, CookiesLastFromOneLaunchToTheNextOfTheSameUserOnly) {
  ASSERT_FALSE(first_home_.path().empty());
  ASSERT_FALSE(second_home_.path().empty());

  auto first = launch(first_home_.path());
  EXPECT_EQ(cookie_header(1), "");
  EXPECT_EQ(first["seen"], "served=yes");
  EXPECT_EQ(first["after"], "served=yes; scripted=yes");

  auto again = launch(first_home_.path());
  EXPECT_EQ(cookie_header(2), "served=yes; scripted=yes");
  EXPECT_EQ(again["seen"], "served=yes; scripted=yes");

  auto other_user = launch(second_home_.path());
  EXPECT_EQ(cookie_header(3), "");
  EXPECT_EQ(other_user["seen"], "served=yes");

  // Kept in the program's own directories, under its identifier, and nowhere else.
  namespace fs = std::filesystem;
  const fs::path share = first_home_.path() / ".local/share";
  EXPECT_TRUE(fs::exists(share / "com.ostravent.trovik-desktop/cookies.sqlite"));
  EXPECT_TRUE(fs::exists(first_home_.path() / ".cache/com.ostravent.trovik-desktop/WebKitCache"));
  for (const auto& entry : fs::directory_iterator(share)) {
    EXPECT_EQ(entry.path().filename(), "com.ostravent.trovik-desktop");
  }
}

}  // namespace
}  // namespace trovik::e2e
