/*
 * Probes for the command-line tool in two ways: a bare file status, or a run of the tool whose
 * printed output becomes the answer.
 */
#include "commands/trovik_cli.hpp"

#include <sys/stat.h>

#include "common/child_process.hpp"
#include "common/text.hpp"
#include "common/tool_contract.hpp"

namespace trovik::commands {

bool is_trovik_installed(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> get_trovik_version(const std::filesystem::path& path) {
  const posix::ChildRun run = posix::run_child({path.string(), std::string(tool::VERSION_FLAG)},
                                               posix::ChildInput::empty());
  // A child ended by a signal has no exit status, so it gives nothing, even if it had printed a
  // version.
  if (!run.ran() || !run.output->succeeded()) {
    return std::nullopt;
  }
  return std::string(text::trim(text::utf8_lossy(run.output->stdout_bytes)));
}

}  // namespace trovik::commands
