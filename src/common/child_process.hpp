#pragma once

// Child processes with captured output: started with posix_spawn, fed and drained with
// poll. Failures carry the system's exact error text, as the callers show it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trovik::posix {

// What the child reads on its standard input.
struct ChildInput {
  enum class Kind { Empty, Inherit, Bytes };
  Kind kind = Kind::Empty;
  std::string bytes;

  // Input connected to nothing: the child reads end of file at once.
  static ChildInput empty() { return {}; }
  // The desktop program's own standard input.
  static ChildInput inherit() { return {Kind::Inherit, {}}; }
  // The given bytes, then end of file.
  static ChildInput given(std::string bytes) { return {Kind::Bytes, std::move(bytes)}; }
};

// One change to the program's own environment for a child: `name` set to `value`, or
// removed when there is none.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// The program's environment with `changes` applied, for a child's spawn: every entry of
// a changed name is left out, and the names that get a value come last. Built in the
// parent, before the spawn; `get` stays valid while this lives.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<EnvChange>& changes);
  char** get();

 private:
  std::vector<std::string> owned_;
  std::vector<char*> pointers_;
};

// How a child that ran ended, with everything it wrote.
struct ChildOutput {
  std::optional<int> exit_status;  // set when it exited normally
  std::optional<int> signal;       // set when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool succeeded() const { return exit_status == 0; }
};

// Either the child's output, or why it could not be run ("... (os error N)").
struct ChildRun {
  std::optional<ChildOutput> output;
  std::string error;

  bool ran() const { return output.has_value(); }
};

// Runs argv[0] (looked up in PATH when it has no slash) with the remaining items as its
// arguments, never through a shell, with the program's own environment (less and plus
// `env`) and working directory, no descriptor above standard error, no signal blocked and
// SIGPIPE at its default. Standard output and standard error are captured whole, read
// together so that neither pipe can fill up and stall the child; returns once the child
// has exited. Blocks the calling thread.
//
// Without a timeout the run waits as long as the child takes. With one, the child leads
// a process group of its own; when it has not exited within the time, the whole group is
// killed and reaped and the run fails with the text of ETIMEDOUT.
ChildRun run_child(const std::vector<std::string>& argv, ChildInput input = ChildInput::empty(),
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   const std::vector<EnvChange>& env = {});

}  // namespace trovik::posix
