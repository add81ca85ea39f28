#pragma once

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

  static Result<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const SemanticVersion&) const = default;
};

}  // namespace trovik::manifest
