/*
 * Turns version text into numbers and identifier lists, prints them back, and orders versions by
 * precedence. The parser peels the text from the right: build metadata from the first "+", then
 * the pre-release part from the first "-", which leaves the three numbers. The ordering relies on
 * a rule the parser enforces, that numeric pre-release identifiers carry no leading zeros.
 */
#include "manifest/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace trovik::manifest {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and an empty input gives one empty piece. The
// callers' checks then refuse stray dots and a bare suffix such as "1.0.0-". The views point into
// the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(dot + 1);
  }
}

Failure invalid(std::string_view text, std::string_view why) {
  return Failure{"invalid version `" + std::string(text) + "`: " + std::string(why)};
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  std::string_view rest = text;
  SemanticVersion version;
  // The build part has to go first because its identifiers may contain hyphens: in "1.0.0+a-b" a
  // search for "-" would otherwise cut inside it.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(part)) {
        return invalid(text, "malformed build metadata");
      }
      version.build.emplace_back(part);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      // "0" and "01a" pass but "01" fails; the length comparison in operator<=> depends on this.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
        return invalid(text, "malformed pre-release identifier");
      }
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split_dots(rest);
  if (numbers.size() != 3) {
    return invalid(text, "expected major.minor.patch");
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = numbers[i];
    if (!is_digits(n) || (n.size() > 1 && n[0] == '0')) {
      return invalid(text, "malformed version number");
    }
    // from_chars reports overflow instead of wrapping, so 18446744073709551616, one above the
    // 64-bit maximum, is refused.
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), *fields[i]);
    if (ec != std::errc() || end != n.data() + n.size()) {
      return invalid(text, "version number out of range");
    }
  }
  return version;
}

std::string SemanticVersion::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    text += (i == 0 ? "-" : ".") + pre_release[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    text += (i == 0 ? "+" : ".") + build[i];
  }
  return text;
}

std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // A release ranks above its own pre-releases.
    return a.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool x_num = is_digits(x);
    bool y_num = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // By value "beta.11" ranks above "beta.2", which a plain text comparison would reverse.
    if (x_num && y_num) {
      // Without leading zeros, the longer number is the larger.
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (x_num != y_num) {
      c = x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) {
      return c;
    }
  }
  // With all shared identifiers tied, the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace trovik::manifest
