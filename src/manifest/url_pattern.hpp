#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "manifest/glob_pattern.hpp"

namespace trovik::manifest {

// A URL pattern in the constructor-string form of the WHATWG URL Pattern standard,
// compiled once. Each component is literal text with "*" wildcards ("\" escapes); the
// group and modifier syntax is refused at compile time rather than misread.
//
// A pattern written without a path (or with "/"), without a query or without a fragment
// admits any of them, so a bare origin admits every page of that origin. A port that the
// pattern does not write is the scheme's default port; user name and password are free
// unless written.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);

  const std::string& text() const { return text_; }
  // Whether an absolute URL text matches. A URL that does not parse matches nothing.
  bool matches(std::string_view url) const;

 private:
  enum Part { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, PartCount };

  UrlPattern() = default;

  std::string text_;
  std::array<GlobPattern, PartCount> parts_;
};

}  // namespace trovik::manifest
