/*
 * Dispatches both install commands with a missing and with a mistyped password, and checks that
 * each is rejected with the matching argument error. The answer may only come from the queued
 * task, so the test looks at the responder before and after draining the app.
 */
#include <gtest/gtest.h>

#include "commands/page_commands.hpp"
#include "support/fake_app.hpp"

namespace trovik::commands {
namespace {

TEST(InstallCommands, RejectAMissingOrMistypedPasswordFromTheirTask) {
  for (const char* command : {"install_trovik", "install_trovik_beta"}) {
    for (const auto& [args, reason] :
         {std::pair{nlohmann::json::object(), "missing required key"},
          std::pair{nlohmann::json{{"password", 42}}, "expected a string, found number"}}) {
      SCOPED_TRACE(std::string(command) + " " + args.dump());
      // With no workers nothing runs until drain() is called, which makes the check for an early
      // answer reliable.
      auto app = trovik::testing::make_app({.workers = 0});
      auto responder = std::make_shared<trovik::testing::RecordingResponder>();
      shell::InvokeCall call{command, args, "main", "main", responder};
      ASSERT_TRUE(dispatch_command(app, call));
      EXPECT_TRUE(responder->answers.empty()) << "answered before its task ran";
      app->drain();
      ASSERT_EQ(responder->answers.size(), 1u);
      // The first half of a recorded answer is false for a rejection, and the second holds its
      // text.
      EXPECT_FALSE(responder->answers[0].first);
      EXPECT_EQ(responder->answers[0].second,
                shell::invalid_args_text(command, "password", reason));
      // No install step ran.
      EXPECT_TRUE(app->events().empty());
    }
  }
}

}  // namespace
}  // namespace trovik::commands
