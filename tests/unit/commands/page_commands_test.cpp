/*
 * Drives the settings and tool commands through the command dispatcher and checks the answers a
 * page would get. Each test builds a call paired with a responder, hands the call to the
 * dispatcher, then reads the result or rejection text from the responder. The fixture points a
 * fake application at a temporary data directory, so settings really reach a file whose text and
 * inode can be checked. A second dispatcher entry point takes a table from the test, which is how
 * coroutine commands are covered.
 */
#include "commands/page_commands.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/trovik_cli.hpp"
#include "support/environment.hpp"
#include "support/fake_app.hpp"

namespace trovik::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::FakeApp;
using testing::make_call;
using testing::read_file;
using testing::TempDir;

class PageCommandsTest : public ::testing::Test {
 protected:
  // The answer of one call through the table, which must take it.
  Answer call(const std::string& command, json args = json::object()) {
    auto [invoke, responder] = make_call(command, std::move(args));
    EXPECT_TRUE(dispatch_command(app, invoke)) << command;
    // Checked before the wait, because waiting first would also accept an answer that arrived
    // late.
    EXPECT_TRUE(responder->answered()) << command << " answered before returning";
    return responder->wait();
  }

  // The members are already built when this body runs, so the path is set on a live app before any
  // test body makes a call.
  PageCommandsTest() { app->data_dir = tmp.path() / "data" / testing::APP_IDENTIFIER; }

  TempDir tmp;
  // Uses tmp in its initializer, so it must stay declared after it.
  const fs::path file = tmp.path() / "data" / testing::APP_IDENTIFIER / "settings.json";
  std::shared_ptr<FakeApp> app = testing::make_app();
};

struct CallCase {
  const char* command;
  json args;
  bool resolved;
  json value;  // the resolved value or the rejection text
};

TEST_F(PageCommandsTest, SynchronousCommandsAnswerAtOnce) {
  const CallCase cases[] = {
      {"get_wsl_distro", json::object(), true, nullptr},
      {"get_staging_mode", json::object(), true, false},
      {"set_staging_mode", {{"enabled", true}, {"extra", "ignored"}}, true, nullptr},
      {"get_staging_mode", {{"enabled", false}}, true, true},
      {"set_wsl_distro", {{"distro", ""}}, true, nullptr},
      {"get_wsl_distro", json::object(), true, ""},
      {"set_wsl_distro", {{"distro", "Ubuntu-22.04"}, {"enabled", false}}, true, nullptr},
      {"get_wsl_distro", {{"distro", "other"}}, true, "Ubuntu-22.04"},
      {"set_staging_mode", {{"enabled", false}}, true, nullptr},
      {"get_staging_mode", json::object(), true, false},
  };
  // The rows are one sequence on one app, so order matters: a getter row expects what the nearest
  // earlier setter row stored, and the first two rows expect the defaults, null and false.
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.resolved, c.resolved) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.value) << c.command << " " << c.args;
  }
  // Each setter passes one setting, yet both are in the file: the last write changed staging_mode
  // and kept the distro. Surplus arguments such as "extra" leave no trace.
  EXPECT_EQ(read_file(file),
            "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"Ubuntu-22.04\"\n}");

  // The tool commands answer what their bodies find at the production path.
  const auto version = get_trovik_version();
  // A missing version is expected as JSON null, which is what a default-constructed json holds.
  EXPECT_EQ(call("get_trovik_version").value, version ? json(*version) : json());
  EXPECT_EQ(call("is_trovik_installed").value, is_trovik_installed());
}

TEST_F(PageCommandsTest, BadArgumentsAreRejectedNamingKeyAndCommandAndTouchNothing) {
  // A valid write comes first so that there is a file whose inode and content the rejected calls
  // could disturb.
  ASSERT_TRUE(call("set_wsl_distro", {{"distro", "kept"}}).resolved);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string content = read_file(file);

  // A key that is present with null is reported as a wrong type, not as missing. Keys are
  // case-sensitive, so "Enabled" counts as missing, and the number 1 is not accepted as true.
  const CallCase cases[] = {
      {"set_staging_mode",
       {{"enabled", "true"}},
       false,
       shell::invalid_args_text("set_staging_mode", "enabled", "expected a boolean, found string")},
      {"set_staging_mode", json::object(), false,
       shell::invalid_args_text("set_staging_mode", "enabled", "missing required key")},
      {"set_staging_mode",
       {{"enabled", nullptr}},
       false,
       shell::invalid_args_text("set_staging_mode", "enabled", "expected a boolean, found null")},
      {"set_staging_mode",
       {{"enabled", 1}},
       false,
       shell::invalid_args_text("set_staging_mode", "enabled", "expected a boolean, found number")},
      {"set_staging_mode",
       {{"Enabled", true}},
       false,
       shell::invalid_args_text("set_staging_mode", "enabled", "missing required key")},
      {"set_wsl_distro",
       {{"distro", 5}},
       false,
       shell::invalid_args_text("set_wsl_distro", "distro", "expected a string, found number")},
      {"set_wsl_distro",
       {{"distro", json::array({"a"})}},
       false,
       shell::invalid_args_text("set_wsl_distro", "distro", "expected a string, found array")},
      {"set_wsl_distro",
       {{"enabled", true}},
       false,
       shell::invalid_args_text("set_wsl_distro", "distro", "missing required key")},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.value) << c.command << " " << c.args;
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new inode shows that the file was replaced even if its text is the same. A write in place
  // would keep the inode, so the content is compared too.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
  EXPECT_EQ(read_file(file), content);
}

TEST_F(PageCommandsTest, WriteFailureRejectsWithTheErrorText) {
  // A regular file takes the place of the parent directory, so no path below it can be created or
  // opened. The temporary stream closes at the end of this statement, before the first call.
  std::ofstream(tmp.path() / "data") << "not a directory";
  const auto distro = call("set_wsl_distro", {{"distro", "x"}});
  EXPECT_FALSE(distro.resolved);
  EXPECT_EQ(distro.value, "Not a directory (os error 20)");
  EXPECT_EQ(call("set_staging_mode", {{"enabled", true}}).value, "Not a directory (os error 20)");
  // Reads of a path that cannot exist still answer.
  EXPECT_EQ(call("get_staging_mode").value, false);
}

TEST_F(PageCommandsTest, NamesNotInTheTableAreLeftToTheShell) {
  // Near misses prove that the match is exact: a dropped letter, a capital and a trailing space
  // all fail.
  for (const char* name :
       {"get_staging_mod", "Get_staging_mode", "get_staging_mode ", "", "plugin:app|version"}) {
    auto [invoke, responder] = make_call(name);
    EXPECT_FALSE(dispatch_command(app, invoke)) << name;
    // Returning false must leave the responder unused, so that whoever handles the name next can
    // still answer.
    EXPECT_FALSE(responder->answered()) << name;
  }
}

// An asynchronous entry of the kind later commands add, run through the same dispatcher.
boost::asio::awaitable<CommandResult> run_echo_password(std::shared_ptr<shell::AppHandle> app,
                                                        json args, std::string command) {
  (void)app;
  // The arguments are taken by value and so live in the coroutine frame; references could dangle
  // once the dispatcher has returned.
  auto password = text_arg(args, command, "password");
  if (!password.value) {
    co_return CommandResult::fail(password.error);
  }
  // Gives the test a way to make the body fail by exception instead of by a returned failure.
  if (*password.value == "throw") {
    throw std::runtime_error("body failed");
  }
  std::ostringstream thread;
  thread << std::this_thread::get_id();
  co_return CommandResult::ok({{"password", *password.value}, {"thread", thread.str()}});
}

TEST_F(PageCommandsTest, AsynchronousEntriesAnswerFromTheirTask) {
  const CommandEntry table[] = {{"echo_password", run_echo_password}};
  // Unlike the fixture's call, this does not demand an answer on return; it blocks until the task
  // delivers one.
  const auto run = [&](json args) {
    auto [invoke, responder] = make_call("echo_password", std::move(args));
    EXPECT_TRUE(dispatch_from(table, app, invoke));
    return responder->wait();
  };
  std::ostringstream here;
  here << std::this_thread::get_id();

  const auto ok = run({{"password", "secret"}, {"extra", 1}});
  // Must stop the test on failure, since a rejection holds text and indexing that by key would
  // throw.
  ASSERT_TRUE(ok.resolved) << ok.value;
  EXPECT_EQ(ok.value["password"], "secret");
  EXPECT_NE(ok.value["thread"], here.str()) << "ran on the caller's thread";

  const auto missing = run(json::object());
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value,
            shell::invalid_args_text("echo_password", "password", "missing required key"));

  const auto thrown = run({{"password", "throw"}});
  EXPECT_FALSE(thrown.resolved);
  // The exception's what() text becomes the rejection, so a throwing body still answers its
  // caller.
  EXPECT_EQ(thrown.value, "body failed");
}

}  // namespace
}  // namespace trovik::commands
