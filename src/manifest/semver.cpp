#include "manifest/semver.hpp"

#include <limits>

namespace trovik::manifest {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

// A numeric part: digits only, no leading zero unless it is "0", no overflow.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  out = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;
    }
    out = out * 10 + digit;
  }
  return true;
}

bool split_identifiers(std::string_view text, bool numeric_rules, std::vector<std::string>& out) {
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) {
      return false;
    }
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return false;
      }
    }
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return false;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  const Failure failure{"invalid semantic version `" + std::string(text) + "`"};
  SemanticVersion version;
  std::string_view rest = text;

  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!split_identifiers(rest.substr(plus + 1), false, version.build)) {
      return failure;
    }
    rest = rest.substr(0, plus);
  }
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), true, version.pre_release)) {
      return failure;
    }
    rest = rest.substr(0, dash);
  }

  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return failure;
    }
    if (!parse_number(rest.substr(0, dot), *parts[i])) {
      return failure;
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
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

}  // namespace trovik::manifest
