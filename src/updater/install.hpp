#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "updater/release.hpp"

namespace trovik::updater {

// Where an update goes: over the AppImage that the program runs as, or, when it runs
// from an installed package, into the system's package manager.
struct InstallTarget {
  std::optional<std::filesystem::path> appimage;
  // Installs a .deb behind the desktop's authorisation prompt; the package's path is
  // appended as the last argument.
  std::vector<std::string> deb_install_command = {"pkexec", "dpkg", "-i"};

  // The running program's own target: the AppImage named by APPIMAGE, when set.
  static InstallTarget from_environment();

  PackageKind kind() const { return appimage ? PackageKind::AppImage : PackageKind::Deb; }
};

// Installs a verified package: writes an AppImage next to the running one and renames it
// into place, or hands a .deb to the install command. A package of the wrong kind is
// refused before anything is touched.
Status install_package(const InstallTarget& target, std::span<const std::uint8_t> package);

}  // namespace trovik::updater
