// The update manifest reader and the version it carries. Input: a manifest body.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/semver.hpp"
#include "updater/release.hpp"

using namespace trovik;

namespace {

void check_version(const manifest::SemanticVersion& version) {
  static const auto running = manifest::SemanticVersion::parse("0.8.1-beta.2+build.7").value();
  // Precedence is an order: the two ways round agree, and a version equals itself.
  const auto forth = version <=> running;
  const auto back = running <=> version;
  if ((forth < 0) != (back > 0) || (forth == 0) != (back == 0) || (version <=> version) != 0) {
    std::abort();
  }
  // The text a version prints reads back as the same version.
  const auto again = manifest::SemanticVersion::parse(version.to_string());
  if (!again.ok() || again.value() != version) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto current = manifest::SemanticVersion::parse("0.8.1").value();
  for (auto kind : {updater::PackageKind::AppImage, updater::PackageKind::Deb}) {
    auto release = updater::parse_release(input, "linux-x86_64", kind, current);
    if (!release.ok() || !release.value()) {
      continue;
    }
    const auto& offered = *release.value();
    check_version(offered.version);
    // Only a newer release is offered.
    if (!(offered.version > current)) {
      std::abort();
    }
    // The page is sent the whole manifest.
    (void)offered.raw.dump();
  }
  // The version reader on its own, for the texts that are no manifest.
  auto version = manifest::SemanticVersion::parse(input);
  if (version.ok()) {
    check_version(version.value());
  }
  return 0;
}
