/*
 * Runs real programs through the child runner and checks what comes back: both outputs, the way
 * the child ended, or an error text when there is no usable run. Most tests start a short shell
 * command and unwrap the answer through one helper. Others call the runner directly because they
 * expect a failure or must first restore the test program's own state. The input mode, time limit
 * and environment changes are varied one test at a time.
 */
#include "common/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace trovik::posix {
namespace {

// Records a failure with the runner's error text when there was no run, then returns an empty
// output, so the caller's checks can go on without reading an absent value.
ChildOutput ran(const ChildRun& run) {
  EXPECT_TRUE(run.ran()) << run.error;
  return run.output.value_or(ChildOutput{});
}

TEST(RunChild, KeepsTheTwoOutputsApartAndReportsTheExitStatus) {
  const auto out = ran(run_child({"sh", "-c", "printf out; printf err >&2; exit 3"}));
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  EXPECT_EQ(out.exit_status, 3);
  EXPECT_FALSE(out.signal);
  EXPECT_FALSE(out.succeeded());
}

// A child ended by a signal has no exit status, and one that exits has no signal; what it printed
// before its end is kept in either case.
TEST(RunChild, ReportsTheSignalThatEndedTheChild) {
  const auto out = ran(run_child({"sh", "-c", "printf partial; kill -TERM $$"}));
  EXPECT_EQ(out.signal, SIGTERM);
  EXPECT_FALSE(out.exit_status);
  EXPECT_EQ(out.stdout_bytes, "partial");
}

TEST(RunChild, ChildGetsNoDescriptorAboveStandardError) {
  // Open without close-on-exec, as a library may leave its descriptors.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  // Both kinds of input are tried, since descriptors used to feed the child must not show up in it
  // either.
  for (ChildInput input : {ChildInput::empty(), ChildInput::given("x")}) {
    const auto out = ran(run_child({"ls", "-1", "/proc/self/fd"}, input));
    // 3 is the directory that ls itself reads.
    EXPECT_EQ(out.stdout_bytes, "0\n1\n2\n3\n");
  }
  ::close(leaked[0]);
  ::close(leaked[1]);
}

// cat ends only at end of file, so an input left open would hang here.
TEST(RunChild, EmptyInputReadsEndOfFileAtOnce) {
  const auto out = ran(run_child({"cat"}, ChildInput::empty()));
  EXPECT_TRUE(out.succeeded());
  EXPECT_EQ(out.stdout_bytes, "");
}

TEST(RunChild, InheritedInputIsTheProgramsOwn) {
  int fds[2];
  // With the write end closed before the run, cat gets these 16 bytes and then end of file.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "from the program", 16), 16);
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // The result is kept unchecked until standard input has been put back, so a failing check cannot
  // leave later tests with the pipe.
  const auto run = run_child({"cat"}, ChildInput::inherit());
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(ran(run).stdout_bytes, "from the program");
}

TEST(RunChild, EnvironmentChangesApplyToTheChildAlone) {
  ::setenv("TROVIK_TEST_KEPT", "kept", 1);
  ::setenv("TROVIK_TEST_REPLACED", "old", 1);
  ::setenv("TROVIK_TEST_REMOVED", "present", 1);
  // A value sets or replaces a variable and nullopt removes it; a variable not listed, such as
  // TROVIK_TEST_KEPT, passes through.
  const auto out = ran(run_child({"env"}, ChildInput::empty(), std::nullopt,
                                 {{"TROVIK_TEST_REPLACED", "new"},
                                  {"TROVIK_TEST_REMOVED", std::nullopt},
                                  {"TROVIK_TEST_ADDED", "added"}}));
  const auto& env = out.stdout_bytes;
  // The line feeds on both sides make this match a whole line of env's output, not the tail of a
  // longer name.
  EXPECT_NE(env.find("\nTROVIK_TEST_KEPT=kept\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nTROVIK_TEST_REPLACED=new\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("TROVIK_TEST_REPLACED=old"), std::string::npos) << env;
  EXPECT_EQ(env.find("TROVIK_TEST_REMOVED"), std::string::npos) << env;
  EXPECT_NE(env.find("TROVIK_TEST_ADDED=added\n"), std::string::npos) << env;
  // The program's own environment is untouched, and PATH still finds the program.
  EXPECT_STREQ(::getenv("TROVIK_TEST_REPLACED"), "old");
  EXPECT_STREQ(::getenv("TROVIK_TEST_REMOVED"), "present");
  for (const char* name : {"TROVIK_TEST_KEPT", "TROVIK_TEST_REPLACED", "TROVIK_TEST_REMOVED"}) {
    ::unsetenv(name);
  }
}

// Far more than a pipe holds in every direction at once: a runner that wrote all input
// before reading, or read one output to its end before the other, would stall here.
TEST(RunChild, LargeInputAndBothLargeOutputsDoNotStall) {
  std::string input(1 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Since 7 and 256 share no factor, each block of 256 bytes holds every byte value once (1, 8,
    // 15, ... 253, 4, ...). Zero bytes and line feeds are among them, so treating the data as text
    // would show.
    input[i] = static_cast<char>(i * 7 + 1);
  }
  const auto echoed = ran(run_child({"cat"}, ChildInput::given(input)));
  EXPECT_TRUE(echoed.succeeded());
  // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of bytes.
  EXPECT_TRUE(echoed.stdout_bytes == input) << echoed.stdout_bytes.size();

  // The first head writes to standard error in the background while the second fills standard
  // output; wait keeps the shell alive until both are done.
  const auto both = ran(
      run_child({"sh", "-c", "head -c 1000000 /dev/zero >&2 & head -c 1000000 /dev/zero; wait"}));
  EXPECT_EQ(both.stdout_bytes.size(), 1000000u);
  EXPECT_EQ(both.stderr_bytes.size(), 1000000u);
}

// true exits without reading, so writing the megabyte meets a closed pipe. By default that raises
// SIGPIPE, which would end the whole test program.
TEST(RunChild, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  const auto out = ran(run_child({"true"}, ChildInput::given(std::string(1 << 20, 'x'))));
  EXPECT_TRUE(out.succeeded());
}

TEST(RunChild, ProgramThatCannotStartGivesTheSystemErrorText) {
  const auto missing = run_child({"/nonexistent/trovik-test-tool", "--version"});
  EXPECT_FALSE(missing.ran());
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");

  // A directory exists but cannot be executed, which gives error 13 where a missing file gives 2.
  const auto directory = run_child({"/"});
  EXPECT_FALSE(directory.ran());
  EXPECT_EQ(directory.error, "Permission denied (os error 13)");
}

TEST(RunChild, TimeoutEndsTheChildAndWhatItStarted) {
  using namespace std::chrono_literals;
  // The background sleep keeps the output pipe open after its parent is gone.
  const auto started = std::chrono::steady_clock::now();
  const auto hung = run_child({"sh", "-c", "sleep 60 & sleep 60"}, ChildInput::empty(), 200ms);
  // 30 s leaves room for a slow machine yet is well under the 60 s sleeps, so waiting for either
  // of them fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(hung.ran());
  EXPECT_EQ(hung.error, "Connection timed out (os error 110)");

  const auto quick = ran(run_child({"sh", "-c", "printf done"}, ChildInput::empty(), 10s));
  EXPECT_EQ(quick.stdout_bytes, "done");
  EXPECT_TRUE(quick.succeeded());
}

}  // namespace
}  // namespace trovik::posix
