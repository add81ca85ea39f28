/*
 * Tests how the program ends, restarts and starts other programs. The plugin tests run against a
 * fake app that only notes an exit code, so an empty code means the program would still be
 * running; for restarts a lambda takes the place of the real process start. The later tests call
 * the helper functions directly, and spawn_detached() there launches a real shell whose output
 * file is the evidence.
 */
#include "shell/plugins/process_plugin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/environment.hpp"
#include "support/fake_app.hpp"

namespace trovik::shell {
namespace {

using testing::FakeApp;
using testing::make_call;

TEST(ProcessPlugin, ExitEndsTheProgramWithThePagesCode) {
  auto app = testing::make_app();
  ProcessPlugin plugin;
  auto [call, answer] = make_call("plugin:process|exit", {{"code", 3}});
  ASSERT_TRUE(plugin.invoke(app, "exit", call, {}));
  EXPECT_TRUE(answer->wait().resolved);
  EXPECT_EQ(app->exit_code(), 3);
}

TEST(ProcessPlugin, ExitWithoutAUsableCodeIsRefusedAndTheProgramRuns) {
  // Nothing is converted or rounded: the string "3" and 1.5 are refused like a missing code. The
  // last value, 2^40 = 1099511627776, is a valid JSON integer but does not fit a 32-bit int.
  const nlohmann::json bad[] = {nlohmann::json::object(),
                                {{"code", "3"}},
                                {{"code", 1.5}},
                                {{"code", nullptr}},
                                {{"code", 1LL << 40}}};
  for (const auto& args : bad) {
    auto app = testing::make_app();
    ProcessPlugin plugin;
    auto [call, answer] = make_call("plugin:process|exit", args);
    ASSERT_TRUE(plugin.invoke(app, "exit", call, {}));
    const auto result = answer->wait();
    EXPECT_FALSE(result.resolved) << args;
    EXPECT_EQ(result.value,
              "invalid args `code` for command `exit`: expected an integer exit code");
    EXPECT_FALSE(app->exit_code()) << args;
  }
}

TEST(ProcessPlugin, RestartStartsTheSameProgramWithTheSameArgumentsThenExits) {
  auto app = testing::make_app();
  std::filesystem::path started;
  std::vector<std::string> started_args;
  // Replaces the process start and keeps what it was given. An empty optional reports success, and
  // only then may the plugin ask the app to exit.
  ProcessPlugin plugin([&](const std::filesystem::path& exe, const std::vector<std::string>& argv) {
    started = exe;
    started_args = argv;
    return std::optional<std::string>();
  });
  auto [call, answer] = make_call("plugin:process|restart", nlohmann::json::object());
  ASSERT_TRUE(plugin.invoke(app, "restart", call, {}));
  EXPECT_TRUE(answer->wait().resolved);
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(started, std::filesystem::canonical("/proc/self/exe"));
  // Has to stop the test when empty, because element 0 is read below.
  ASSERT_FALSE(started_args.empty());
  EXPECT_EQ(started_args, own_arguments());
  // Checks own_arguments() itself: the comparison above would also hold if it returned the wrong
  // list, as both sides come from it.
  EXPECT_NE(started_args[0].find("shell_tests"), std::string::npos);
}

TEST(ProcessPlugin, RestartThatCannotStartKeepsTheProgramRunning) {
  auto app = testing::make_app();
  ProcessPlugin plugin([](const std::filesystem::path&, const std::vector<std::string>&) {
    return std::optional<std::string>("Failed to execute child process (Permission denied)");
  });
  auto [call, answer] = make_call("plugin:process|restart", nlohmann::json::object());
  ASSERT_TRUE(plugin.invoke(app, "restart", call, {}));
  const auto result = answer->wait();
  EXPECT_FALSE(result.resolved);
  EXPECT_EQ(result.value, "Failed to execute child process (Permission denied)");
  // The start is tried before the exit, so a failure leaves the user with the running program
  // instead of none.
  EXPECT_FALSE(app->exit_code());
}

// A false return means the plugin leaves the call alone, so it must not have answered it either.
TEST(ProcessPlugin, UnknownCommandIsNotTaken) {
  auto app = testing::make_app();
  ProcessPlugin plugin;
  auto [call, answer] = make_call("plugin:process|kill", nlohmann::json::object());
  EXPECT_FALSE(plugin.invoke(app, "kill", call, {}));
  EXPECT_FALSE(answer->answered());
}

// Linux appends " (deleted)" to the link's target once the running file has been removed or
// replaced. The mark counts only at the very end, so a path with the same text in the middle stays
// whole.
TEST(ExecutableFromLink, NamesTheReplacedProgramsPath) {
  EXPECT_EQ(executable_from_link("/usr/bin/trovik-desktop (deleted)"), "/usr/bin/trovik-desktop");
  EXPECT_EQ(executable_from_link("/usr/bin/trovik-desktop"), "/usr/bin/trovik-desktop");
  EXPECT_EQ(executable_from_link("/opt/a (deleted) b"), "/opt/a (deleted) b");
}

// The new instance must get its arguments and none of our descriptors: an inherited
// listening socket would stay bound in it for as long as it runs.
TEST(SpawnDetached, ChildGetsItsArgumentsAndNoneOfOurDescriptors) {
  testing::TempDir dir;
  int low[2];
  ASSERT_EQ(::pipe(low), 0);
  // Deliberately without close-on-exec, and far above what `ls` opens for itself.
  const int pipe_fds[2] = {::fcntl(low[0], F_DUPFD, 100), ::fcntl(low[1], F_DUPFD, 100)};
  ::close(low[0]);
  ::close(low[1]);
  const auto out = dir.path() / "out";
  // Writes under a temporary name and renames at the end, so that `out` is complete from the
  // moment it exists. `$0` and `$1` are the arguments after the script, which makes the last line
  // "zero one".
  const std::string script = "ls /proc/self/fd > '" + out.string() + ".tmp'; echo \"$0 $1\" >> '" +
                             out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" +
                             out.string() + "'";
  ASSERT_FALSE(spawn_detached("/bin/sh", {"sh", "-c", script, "zero", "one"}));
  // The child is detached and cannot be waited for, so the test polls for its file for up to 200 *
  // 50 ms = 10 s. If it never appears, the list of lines stays empty and the assertion below
  // fails.
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "zero one");
  // With the echoed arguments removed, the remaining lines are the descriptor numbers that `ls`
  // found open, one per line.
  lines.pop_back();
  for (const auto& fd : lines) {
    EXPECT_NE(fd, std::to_string(pipe_fds[0]));
    EXPECT_NE(fd, std::to_string(pipe_fds[1]));
  }
}

// A failed start has to be known to the caller, since restarting depends on it. Only part of the
// text is compared, leaving its wording around the system's message free.
TEST(SpawnDetached, MissingProgramIsAnErrorText) {
  const auto error = spawn_detached("/nonexistent/trovik", {"trovik"});
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
}

}  // namespace
}  // namespace trovik::shell
