// The program's own page commands end to end: a dashboard page in the main window calls
// them through the real bridge, in batches, and the test looks at the settings file
// between the batches.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/harness.hpp"
#include "shell/invoke.hpp"

namespace trovik::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint16_t DASHBOARD_PORT = TROVIK_E2E_DASHBOARD_PORT;

// Runs each batch of [command, args] calls in order, reports the answers, then waits
// for the test to let it go on.
constexpr const char* DASHBOARD_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>command table</title></head><body><script>
var batches = @BATCHES@;
function report(o) { return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
async function main() {
  var api = window.__DESKTOP__;
  for (var b = 0; b < batches.length; b++) {
    var answers = [];
    for (var i = 0; i < batches[b].length; i++) {
      var call = batches[b][i];
      try {
        var value = await api.invoke(call[0], call[1]);
        answers.push({resolved: true, value: value === undefined ? 'undefined' : value});
      } catch (e) {
        answers.push({resolved: false, value: e === undefined ? 'undefined' : e});
      }
    }
    await report({phase: 'batch' + b, answers: answers});
    await fetch('/next');
  }
}
main().catch(function (e) { report({phase: 'error', error: String(e)}); });
</script></body></html>)";

struct Call {
  std::string command;
  json args;
  bool resolved;
  json value;  // the answer, or the rejection text; a JSON string "<any>" takes whatever
};

// Lets the page go on to its next batch once the test has looked at the file.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    ++opened_;
    changed_.notify_all();
  }
  // Called from the page's request; the timeout only guards against a hang.
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(90), [&] { return opened_ > passed_; });
    ++passed_;
  }
  // Lets every later request through, so that the server's threads can end.
  void open_for_good() {
    std::lock_guard lock(mutex_);
    opened_ = 1 << 20;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  int passed_ = 0;
};

std::string invalid(const char* command, const char* key, const char* reason) {
  return shell::invalid_args_text(command, key, reason);
}

class PageCommands : public ::testing::Test {
 protected:
  Reply serve(const http::request<http::string_body>& request) {
    if (reports_.take(request)) {
      return {"text/plain", "ok"};
    }
    if (request.target() == "/next") {
      gate_.pass();
      return {"text/plain", "go on"};
    }
    if (request.target() == "/") {
      std::string page = DASHBOARD_PAGE;
      page.replace(page.find("@BATCHES@"), 9, batches_json_.dump());
      return {"text/html", page};
    }
    return {"text/plain", "not found", 404};
  }

  void TearDown() override { gate_.open_for_good(); }

  // Checks one batch's answers against the calls that made it.
  void expect_answers(const std::string& phase, const std::vector<Call>& calls) {
    auto report = reports_.wait_for(phase);
    ASSERT_TRUE(report) << "no answers for " << phase;
    const json& answers = (*report)["answers"];
    ASSERT_EQ(answers.size(), calls.size()) << phase;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      const std::string what = phase + ": " + call.command + " " + call.args.dump();
      EXPECT_EQ(answers[i]["resolved"], call.resolved) << what << " gave " << answers[i];
      if (call.value != "<any>") {
        EXPECT_EQ(answers[i]["value"], call.value) << what;
      }
    }
  }

  std::vector<std::vector<Call>> batches_;
  json batches_json_ = json::array();
  Reports reports_;
  Gate gate_;
  LoopbackServer dashboard_{DASHBOARD_PORT, [this](const auto& request) { return serve(request); }};
  TempDir home_;
};

TEST_F(PageCommands, TableAnswersThePageAndBadCallsLeaveTheSettingsFileAlone) {
  ASSERT_FALSE(home_.path().empty());
  const fs::path file = home_.path() / ".local/share/com.ostravent.trovik-desktop/settings.json";
  struct stat tool {};
  const bool tool_installed = ::stat("/usr/local/bin/trovik", &tool) == 0;

  batches_ = {
      // Defaults without a file, then a round trip of each setting.
      {
          {"get_staging_mode", json::object(), true, false},
          {"get_wsl_distro", json::object(), true, nullptr},
          {"is_trovik_installed", json::object(), true, tool_installed},
          {"get_trovik_version", json::object(), true, tool_installed ? json("<any>") : json()},
          {"set_staging_mode", {{"enabled", true}}, true, nullptr},
          {"get_staging_mode", json::object(), true, true},
          {"set_wsl_distro", {{"distro", ""}}, true, nullptr},
          {"get_wsl_distro", json::object(), true, ""},
      },
      // Calls that must not reach the file, and extra keys that change nothing.
      {
          {"set_staging_mode",
           {{"enabled", "true"}},
           false,
           invalid("set_staging_mode", "enabled", "expected a boolean, found string")},
          {"set_staging_mode", json::object(), false,
           invalid("set_staging_mode", "enabled", "missing required key")},
          {"set_staging_mode",
           {{"enabled", nullptr}},
           false,
           invalid("set_staging_mode", "enabled", "expected a boolean, found null")},
          {"set_wsl_distro",
           {{"distro", 22}},
           false,
           invalid("set_wsl_distro", "distro", "expected a string, found number")},
          {"get_staging_mod", json::object(), false, "<any>"},
          {"get_staging_mode", {{"enabled", false}, {"extra", 1}}, true, true},
          {"get_wsl_distro", {{"distro", "other"}}, true, ""},
      },
      {
          {"set_wsl_distro", {{"distro", "Debian"}, {"enabled", false}}, true, nullptr},
          {"set_staging_mode", {{"enabled", false}, {"distro", "Fedora"}}, true, nullptr},
          {"get_staging_mode", json::object(), true, false},
          {"get_wsl_distro", json::object(), true, "Debian"},
      },
      // The updater family is registered and admitted too; these calls need no update host.
      {
          {"plugin:updater|install", {{"rid", 1}}, false, "no update with id 1"},
          {"plugin:updater|download_and_install",
           {{"rid", "1"}},
           false,
           invalid("download_and_install", "rid", "expected an unsigned integer")},
      },
  };
  for (const auto& batch : batches_) {
    json calls = json::array();
    for (const auto& call : batch) {
      calls.push_back({call.command, call.args});
    }
    batches_json_.push_back(calls);
  }

  Program program(TROVIK_E2E_PROGRAM, home_environment(home_.path()));
  ASSERT_TRUE(program.started());
  reports_.watch(program);

  expect_answers("batch0", batches_[0]);
  EXPECT_EQ(read_file(file), "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"\"\n}");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  gate_.open();

  expect_answers("batch1", batches_[1]);
  auto misspelt = reports_.wait_for("batch1");
  ASSERT_TRUE(misspelt);
  EXPECT_NE((*misspelt)["answers"][4]["value"].get<std::string>().find("get_staging_mod"),
            std::string::npos)
      << "the rejection names the command";
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a rejected call rewrote the file";
  EXPECT_EQ(read_file(file), "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"\"\n}");
  gate_.open();

  expect_answers("batch2", batches_[2]);
  EXPECT_EQ(read_file(file), "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"Debian\"\n}");
  gate_.open();

  expect_answers("batch3", batches_[3]);
  gate_.open();
  EXPECT_FALSE(reports_.wait_for("error", std::chrono::seconds(0)));
}

}  // namespace
}  // namespace trovik::e2e
