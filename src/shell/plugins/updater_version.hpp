#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace trovik::shell::updater {

// A semantic version (major.minor.patch, optional pre-release and build parts).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by comparisons

  static Result<Version> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: numeric parts, then a version with a pre-release part before the same version
// without one, then the pre-release identifiers one by one (numbers below words). The build
// part takes no part.
std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) {
  return (a <=> b) == 0;
}

}  // namespace trovik::shell::updater
