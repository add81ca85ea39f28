#pragma once

// How the running program was installed, as the page's `plugin:app|bundle_type` hears
// it. Only a build made for a package knows its format, and it counts as installed from
// that package only while the process runs the very file the package installs: the same
// build run from its build tree or copied elsewhere is not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::shell {

// "deb" when `package_format` is "deb" and `running` is the file at `installed_path`
// (symbolic links on either side resolved, so "/bin/x" is "/usr/bin/x" on a merged-/usr
// system); nothing otherwise, and when either cannot be resolved. Start-up asks once,
// before an update can replace the executable on disk.
std::optional<std::string> bundle_type_of(std::string_view package_format,
                                          const std::filesystem::path& installed_path,
                                          const std::filesystem::path& running = "/proc/self/exe");

}  // namespace trovik::shell
