#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.hpp"

namespace trovik::shell {

// Starts `executable` with the argument list `argv` (argv[0] included) and this process's
// environment, detached from this process and with none of its file descriptors beyond
// the standard three; an error text when it could not be started.
using Relauncher = std::function<std::optional<std::string>(const std::filesystem::path& executable,
                                                            const std::vector<std::string>& argv)>;

std::optional<std::string> spawn_detached(const std::filesystem::path& executable,
                                          const std::vector<std::string>& argv);

// The program file behind the target of /proc/self/exe. After an update has replaced
// the file, the link reads "<path> (deleted)"; the path then names the new program.
std::filesystem::path executable_from_link(std::string link_target);

// This process's program file and its own argument list, as the kernel recorded them.
std::filesystem::path running_executable();
std::vector<std::string> own_arguments();

// The "process" family: `exit` ends the program with the page's code, `restart` starts
// the program anew with the same arguments and environment, then ends this one.
class ProcessPlugin : public Plugin {
 public:
  explicit ProcessPlugin(Relauncher relaunch = spawn_detached);

  std::string_view family() const override { return "process"; }
  bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override;

 private:
  Relauncher relaunch_;
};

}  // namespace trovik::shell
