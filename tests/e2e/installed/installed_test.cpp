// The program as a user has it after installing the Debian package: found on PATH,
// outside any build tree, with its desktop entry and icons in place; started from
// there against a dashboard page that this test serves, it shows its main window with
// the window class the entry names, gives the page its globals, knows it runs from the
// package, and ends on "terminate".

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "common/harness.hpp"

namespace trovik::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t DASHBOARD_PORT = TROVIK_E2E_DASHBOARD_PORT;
constexpr const char* IDENTIFIER = TROVIK_E2E_IDENTIFIER;

constexpr const char* DASHBOARD_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>installed dashboard</title></head><body><script>
function report(o) { return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
async function main() {
  var api = window.__DESKTOP__;
  var r = {phase: 'globals', isDesktop: window.__IS_DESKTOP__,
           secret: window.__DESKTOP_WS_SECRET__, wsUrl: window.__DESKTOP_WS_URL__};
  r.name = await api.invoke('plugin:app|name');
  r.version = await api.invoke('plugin:app|version');
  r.identifier = await api.invoke('plugin:app|identifier');
  r.bundleType = await api.invoke('plugin:app|bundle_type');
  await report(r);
  while (document.visibilityState !== 'visible') await sleep(50);
  await report({phase: 'visible'});
  while ((await (await fetch('/proceed')).text()) !== 'go') await sleep(100);
  var ws = new WebSocket(window.__DESKTOP_WS_URL__ + '/ws', [window.__DESKTOP_WS_SECRET__]);
  ws.onmessage = function () { ws.send(JSON.stringify({key: 'terminate'})); };
  ws.onerror = function () { report({phase: 'error', error: 'main socket failed'}); };
}
main().catch(function (e) { report({phase: 'error', error: String(e)}); });
</script></body></html>)";

// The first executable file of this name in PATH.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// The keys of a desktop entry's "[Desktop Entry]" group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
    } else if (auto equals = line.find('='); in_group && equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

// The WM_CLASS name and class of every viewable top-level window titled `title`.
std::vector<std::pair<std::string, std::string>> window_classes(const std::string& title) {
  std::vector<std::pair<std::string, std::string>> found;
  each_viewable_window_titled(title, [&](Display* display, Window window, const auto&) {
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, window, &hint) != 0) {
      found.emplace_back(hint.res_name, hint.res_class);
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return true;
  });
  return found;
}

TEST(InstalledProgram, StartsFromPathWithItsWindowGlobalsAndPackageOrigin) {
  auto program_path = on_path("trovik-desktop");
  ASSERT_TRUE(program_path) << "trovik-desktop is not on PATH: is the package installed?";
  const fs::path program = fs::canonical(*program_path);
  const fs::path build_dir = fs::canonical(TROVIK_E2E_BUILD_DIR);
  ASSERT_FALSE(program.string().starts_with(build_dir.string())) << program;

  // The desktop integration next to it: entry, and the icon it names at three sizes.
  const fs::path share = program.parent_path().parent_path() / "share";
  auto entry = desktop_entry(share / "applications" / (std::string(IDENTIFIER) + ".desktop"));
  EXPECT_EQ(entry["Name"], TROVIK_E2E_PRODUCT_NAME);
  EXPECT_EQ(entry["Exec"], "trovik-desktop");
  EXPECT_EQ(entry["Icon"], IDENTIFIER);
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    EXPECT_TRUE(
        fs::is_regular_file(share / "icons/hicolor" / size / "apps" / (entry["Icon"] + ".png")))
        << size;
  }

  Reports reports;
  std::atomic<bool> proceed = false;
  LoopbackServer dashboard(DASHBOARD_PORT, [&](const http::request<http::string_body>& request) {
    if (reports.take(request)) {
      return Reply{"text/plain", "ok"};
    }
    if (request.target() == "/proceed") {
      return Reply{"text/plain", proceed ? "go" : "wait"};
    }
    if (request.target() == "/") {
      return Reply{"text/html", DASHBOARD_PAGE};
    }
    return Reply{"text/plain", "not found", 404};
  });
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  Program running(program_path->string(), home_environment(home.path()));
  ASSERT_TRUE(running.started());
  reports.watch(running);

  auto globals = reports.wait_for("globals");
  ASSERT_TRUE(globals) << "the dashboard page never reported";
  EXPECT_EQ((*globals)["isDesktop"], true);
  EXPECT_TRUE(std::regex_match((*globals).value("secret", ""), std::regex("[A-Za-z0-9]{32}")));
  EXPECT_TRUE(
      std::regex_match((*globals).value("wsUrl", ""), std::regex("ws://localhost:5105[0-4]")));
  EXPECT_EQ((*globals)["name"], TROVIK_E2E_PRODUCT_NAME);
  EXPECT_EQ((*globals)["version"], TROVIK_E2E_VERSION);
  EXPECT_EQ((*globals)["identifier"], IDENTIFIER);
  EXPECT_EQ((*globals)["bundleType"], "deb");

  ASSERT_TRUE(reports.wait_for("visible")) << "the main window was never shown";
  // The splash closes a moment after the main window shows: wait for the one window.
  std::vector<std::pair<std::string, std::string>> classes;
  for (int i = 0; i < 200 && classes.size() != 1; ++i) {
    classes = window_classes("Trovik");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(classes.size(), 1U);
  // The desktop's window-to-entry matching compares StartupWMClass with either part.
  const std::string wm_class = entry["StartupWMClass"];
  EXPECT_TRUE(classes[0].first == wm_class || classes[0].second == wm_class)
      << classes[0].first << " " << classes[0].second << " vs " << wm_class;

  proceed = true;
  auto status = running.wait();
  ASSERT_TRUE(status) << "the program did not end after \"terminate\"";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(reports.wait_for("error", std::chrono::seconds(0)));
}

}  // namespace
}  // namespace trovik::e2e
