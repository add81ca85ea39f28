/*
 * Reports a package format only when the running executable is the installed one.
 */
#include "shell/bundle_type.hpp"

namespace trovik::shell {

std::optional<std::string> bundle_type_of(std::string_view package_format,
                                          const std::filesystem::path& installed_path,
                                          const std::filesystem::path& running) {
  if (package_format != "deb") {
    return std::nullopt;
  }
  // The error_code overloads return failures instead of throwing, so a missing file simply gives
  // nothing.
  std::error_code error;
  const auto program = std::filesystem::canonical(running, error);
  if (error) {
    return std::nullopt;
  }
  const auto installed = std::filesystem::canonical(installed_path, error);
  // Both paths are resolved, so plain comparison suffices.
  if (error || installed != program) {
    return std::nullopt;
  }
  return std::string(package_format);
}

}  // namespace trovik::shell
