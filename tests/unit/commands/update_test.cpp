#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/install.hpp"
#include "test_support.hpp"

namespace trovik::commands {
namespace {

using trovik::testing::event_lines;
using trovik::testing::FakeApp;
using trovik::testing::make_app;
using trovik::testing::release_when;
using trovik::testing::TempDir;
using trovik::testing::write_file;

TEST(UpdateTrovikBeta, ReplaysTheToolsOutputAndReportsTheOutcome) {
  struct Case {
    const char* name;
    std::string script;  // the fake tool's body; absent tool when empty
    std::vector<std::string> events;
    CommandError result;
  };
  const std::string first = "output Running: trovik update beta";
  const Case cases[] = {
      {"missing tool",
       "",
       {first},
       "Failed to run trovik update beta: No such file or directory (os error 2)"},
      {"success, standard output first",
       "[ \"$1 $2\" = 'update beta' ] || exit 9\n"
       "printf 'one\\r\\n'; printf 'before\\n' >&2; printf '\\nthree\\n'; printf '\\r\\nafter' >&2",
       {first, "output one", "output ", "output three", "output before", "output after",
        "done true"},
       std::nullopt},
      {"failure without standard error",
       "echo working\nexit 3",
       {first, "output working", "done false"},
       "trovik update beta failed: "},
      {"ended by a signal",
       "printf ' gone \\n' >&2\nkill -KILL $$",
       {first, "output  gone ", "done false"},
       "trovik update beta failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InstallConfig config;
    config.bin_path = dir / "trovik";
    const auto& tool = config.bin_path;
    if (!c.script.empty()) {
      write_file(tool, "#!/bin/sh\n" + c.script + "\n");
      ::chmod(tool.c_str(), 0755);
    }
    auto app = make_app({.workers = 0});
    EXPECT_EQ(app->run(update_trovik_beta(app, config)), c.result);
    // No progress events, ever.
    EXPECT_EQ(event_lines(app->events()), c.events);
  }
}

// The tool runs while the program's own standard input holds what a user typed, and the
// test's runtime has only one thread: the tool must read nothing, and waiting for it must
// leave the thread free, or the tool is never released.
TEST(UpdateTrovikBeta, TheToolReadsNoInputAndItsWaitHoldsNoWorker) {
  TempDir dir;
  InstallConfig config;
  config.bin_path = dir / "trovik";
  trovik::testing::write_held_tool(config.bin_path, R"(echo "input:[$(cat)]")");

  int typed[2];
  ASSERT_EQ(::pipe(typed), 0);
  ASSERT_EQ(::write(typed[1], "typed", 5), 5);
  ::close(typed[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(typed[0], STDIN_FILENO);
  ::close(typed[0]);
  auto app = make_app({.workers = 0});
  const auto result = app->run_beside(update_trovik_beta(app, config),
                                      release_when(dir / "started", dir / "release"));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);

  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(event_lines(app->events()),
            (std::vector<std::string>{"output Running: trovik update beta", "output input:[]",
                                      "done true"}));
}

}  // namespace
}  // namespace trovik::commands
