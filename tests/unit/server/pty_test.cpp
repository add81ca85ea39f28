/*
 * Runs real child processes on pseudo-terminals and checks what the controller side sees of them:
 * output, exit status, descriptors, environment, window size and refused starts. Most tests build
 * a command, often through shell(), and start() opens a pair, spawns the child on it and gives up
 * the parent's terminal side. Output is then read to its end before wait() collects the status,
 * the order that run() packages for tests that send no input.
 */
#include "server/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <variant>

#include "pty_result.hpp"

namespace pty = trovik::server::pty;

namespace {

using trovik::server::test_support::take;

struct Started {
  pty::Controller controller;
  pty::Reader reader;
  pty::Child child;
};

Started start(const pty::Command& command, pty::WindowSize size = {}) {
  pty::Pair pair = take(pty::open_pair(size));
  pty::Child child = take(pty::spawn(command, pair.terminal));
  // Only the child may keep the terminal side, or the reader never sees the end.
  { pty::Terminal gone = std::move(pair.terminal); }
  // The reader is cloned before the controller moves into the result, so a test can read output
  // and still resize the terminal or take its writer.
  pty::Reader reader = take(pair.controller.clone_reader());
  return Started{std::move(pair.controller), std::move(reader), std::move(child)};
}

// Reads until `marker` has appeared in the output, or until the end.
std::string read_until(pty::Reader& reader, std::string& seen, std::string_view marker = {}) {
  std::array<char, 4096> buffer;
  // With an empty marker the loop runs to the end of the output. The search covers everything seen
  // so far, so a marker split over two reads is still found.
  while (marker.empty() || seen.find(marker) == std::string::npos) {
    std::size_t n = take(reader.read(buffer));
    if (n == 0) {
      break;
    }
    seen.append(buffer.data(), n);
  }
  return seen;
}

struct Finished {
  std::string output;
  pty::ExitStatus status;
};

Finished run(const pty::Command& command) {
  Started started = start(command);
  std::string output;
  read_until(started.reader, output);
  // The status is collected after the output has been drained: a child that fills the terminal's
  // buffer blocks in its write and cannot exit while nobody reads.
  return Finished{output, take(started.child.wait())};
}

pty::Command shell(std::string script) {
  return {"/bin/sh", {"-c", std::move(script)}, {}, {}};
}

}  // namespace

TEST(PtyTest, ReportsOutputAndHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string output;
    bool signaled;
    int code;
  };
  // The terminal turns a newline from the child into a carriage return and newline, hence
  // "one\r\ntwo". For a signaled child the code is the signal number, 15 for TERM and 9 for KILL.
  const Case cases[] = {
      {"printf 'one\\ntwo'", "one\r\ntwo", false, 0},
      {"printf out; exit 3", "out", false, 3},
      {"kill -TERM $$", "", true, 15},
      {"kill -KILL $$", "", true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Finished finished = run(shell(c.script));
    EXPECT_EQ(finished.output, c.output);
    EXPECT_EQ(finished.status.signaled, c.signaled);
    EXPECT_EQ(finished.status.code, c.code);
    EXPECT_EQ(finished.status.success(), !c.signaled && c.code == 0);
  }
}

// The shell splits its own stat line into positional parameters. $6 equal to its pid makes it the
// session leader, and a nonzero $7 means it has a controlling terminal; OK is printed only if
// these and the three descriptor checks pass.
TEST(PtyTest, ChildLeadsASessionWithTheTerminalAsControllingTty) {
  // Fields 6 and 7 of /proc/PID/stat: session id and controlling terminal.
  Finished finished = run(shell(
      "set -- $(cat /proc/$$/stat); "
      "[ \"$6\" = \"$$\" ] && [ \"$7\" != 0 ] && test -t 0 && test -t 1 && test -t 2 && echo OK"));
  EXPECT_EQ(finished.output, "OK\r\n");
}

TEST(PtyTest, ChildInheritsNoOtherDescriptors) {
  // An unrelated terminal pair and a descriptor opened without close-on-exec.
  pty::Pair other = take(pty::open_pair({}));
  int plain = open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // Listed by a child of the shell, so that the listing's own descriptor is not counted.
  Finished finished = run(shell("ls -1 /proc/$$/fd"));
  close(plain);
  EXPECT_EQ(finished.output, "0\r\n1\r\n2\r\n");
}

TEST(PtyTest, AppliesEnvironmentWorkingDirectoryAndArguments) {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  setenv("TROVIK_PTY_TEST_INHERITED", "kept", 1);
  setenv("TROVIK_PTY_TEST_REPLACED", "old", 1);
  // The argument after the script becomes $0, so "two words" arrives as $1, in one piece. The
  // command's own entry must win over the inherited "old".
  pty::Command command{
      "sh",
      {"-c", "echo \"$TROVIK_PTY_TEST_INHERITED $TROVIK_PTY_TEST_REPLACED $(pwd) $1\"", "sh",
       "two words"},
      {{"PATH", "/usr/bin:/bin"}, {"TROVIK_PTY_TEST_REPLACED", "new"}},
      dir};
  Finished finished = run(command);
  unsetenv("TROVIK_PTY_TEST_INHERITED");
  unsetenv("TROVIK_PTY_TEST_REPLACED");
  EXPECT_EQ(finished.output,
            "kept new " + std::filesystem::canonical(dir).string() + " two words\r\n");
}

TEST(PtyTest, RefusesCommandsThatCannotStart) {
  struct Case {
    pty::Command command;
    std::string error;
  };
  // "/tmp" exists but is a directory, so executing it gives error 13 rather than 2. In the last
  // case the program is fine and only the working directory is missing.
  const Case cases[] = {
      {{"/nonexistent/program", {}, {}, {}}, "No such file or directory (os error 2)"},
      {{"no-such-program-anywhere", {}, {{"PATH", "/usr/bin:/bin"}}, {}},
       "No such file or directory (os error 2)"},
      {{"/tmp", {}, {}, {}}, "Permission denied (os error 13)"},
      {{"/bin/true", {}, {}, "/nonexistent/dir"}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    pty::Pair pair = take(pty::open_pair({}));
    auto child = pty::spawn(c.command, pair.terminal);
    ASSERT_TRUE(std::holds_alternative<pty::Error>(child));
    EXPECT_EQ(std::get<pty::Error>(child).text, c.error);
  }
}

TEST(PtyTest, FailedStartsLeaveNoChildBehind) {
  // A failed exec and a failed change of directory both happen in a child that was
  // already created: it must have been reaped by the time the failure is reported.
  for (const pty::Command& command :
       {pty::Command{"/tmp", {}, {}, {}}, pty::Command{"/bin/true", {}, {}, "/nonexistent/dir"}}) {
    pty::Pair pair = take(pty::open_pair({}));
    ASSERT_TRUE(std::holds_alternative<pty::Error>(pty::spawn(command, pair.terminal)));
  }
  errno = 0;
  // ECHILD means this process has no children at all; an unreaped one would give its pid and a
  // running one 0. Children of earlier tests in the same process count too, so each test must wait
  // for its own.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PtyTest, WritesInputAndResizesTheTerminal) {
  Started started = start(shell("stty size; read line; echo \"got $line\"; stty size"));
  pty::Writer writer = take(started.controller.take_writer());
  std::string output;
  read_until(started.reader, output, "24 80\r\n");

  // The shell sits in read until a line arrives, so resizing before writing guarantees that the
  // second stty reports 40 120.
  ASSERT_FALSE(started.controller.resize({40, 120, 0, 0}));
  ASSERT_FALSE(writer.write_all("hello\n"));
  read_until(started.reader, output);
  // "hello" shows up twice: once as the terminal's echo of the input, once in the shell's answer.
  EXPECT_EQ(output, "24 80\r\nhello\r\ngot hello\r\n40 120\r\n");
  EXPECT_TRUE(take(started.child.wait()).success());
}

TEST(PtyTest, OpensAtTheRequestedSize) {
  Started started = start(shell("stty size"), {50, 132, 0, 0});
  std::string output;
  EXPECT_EQ(read_until(started.reader, output), "50 132\r\n");
  EXPECT_TRUE(take(started.child.wait()).success());
}
