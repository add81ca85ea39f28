#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "manifest/semver.hpp"

namespace trovik::updater {

// How the running program was installed, which decides the kind of package it needs.
enum class PackageKind { AppImage, Deb };

// The platform key of this build in an update manifest's "platforms", such as
// "linux-x86_64"; or the fixed text of an unsupported system or processor.
Result<std::string> current_target();

// One release as the update endpoint describes it:
// {"version": "0.9.0", "pub_date": "...", "notes": "...",
//  "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of a .minisig>"}}}
// A platform key may carry the package kind ("linux-x86_64-appimage", "linux-x86_64-deb");
// such an entry wins over the plain key.
struct Release {
  manifest::SemanticVersion version;
  std::string version_text;  // as the manifest writes it
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  nlohmann::json raw;  // the whole update manifest
};

// Reads an update manifest. Nothing when its version is not newer than `current`: what
// it offers for which platform is then not looked at, so a release that is not newer but
// lacks this platform's package is no update rather than an error. Otherwise the release
// with the package for `target` and `kind`.
Result<std::optional<Release>> parse_release(std::string_view body, std::string_view target,
                                             PackageKind kind,
                                             const manifest::SemanticVersion& current);

}  // namespace trovik::updater
