#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace trovik::manifest {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH with optional dot-separated
// pre-release and build identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Fails with "invalid version `{text}`: {what is wrong}".
  static Result<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  // Equal in every part, build included.
  bool operator==(const SemanticVersion&) const = default;
};

// Precedence: numeric parts, then a version with a pre-release part before the same version
// without one, then the pre-release identifiers one by one (numbers below words, numbers by
// value). Versions that differ only in their build parts are equivalent, not equal.
std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace trovik::manifest
