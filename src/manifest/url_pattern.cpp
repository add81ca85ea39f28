/*
 * Compiles a URL pattern into one glob for each URL component and tests URLs against them.
 * Compiling splits the text at unescaped delimiters, fills in wildcards for omitted parts, and
 * only then resolves the escapes. Matching lets Boost.URL split the candidate and brings its parts
 * to the same form as the pattern's: lower-case scheme and host, and an empty port for the
 * scheme's default. The two sides must stay in step, since a normalization done on one side alone
 * would make equal URLs differ.
 */
#include "manifest/url_pattern.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <optional>

namespace trovik::manifest {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A scheme without a known default gives an empty view, the same value that stands for "no port",
// so callers can compare without a special case.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return "80";
  }
  if (scheme == "https" || scheme == "wss") {
    return "443";
  }
  if (scheme == "ftp") {
    return "21";
  }
  return {};
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The position of the first unescaped character of `stops` at or after `from`.
std::size_t find_unescaped(std::string_view text, std::string_view stops, std::size_t from = 0) {
  // A backslash hides the character after it: in "a\:b:c" the first ":" found is the one at index
  // 4. The backslashes stay in the text for compile_component to resolve.
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (stops.find(text[i]) != std::string_view::npos) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Scans forward although it wants the last match, because whether a character is escaped depends
// on the backslashes before it.
std::size_t rfind_unescaped(std::string_view text, char stop) {
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == stop) {
      found = i;
    }
  }
  return found;
}

// Turns one component of a URL pattern into a glob that escapes everything but "*".
Result<GlobPattern> compile_component(std::string_view pattern, std::string_view component,
                                      bool lower_case) {
  std::string glob;
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c == '*') {
      glob += '*';
      continue;
    }
    // An escaped character skips the syntax check below and becomes a literal, so "\*" stands for
    // a star and "\?" for a question mark.
    if (c == '\\') {
      if (i + 1 == component.size()) {
        return Failure{"invalid URL pattern `" + std::string(pattern) + "`: trailing escape"};
      }
      // A ":" counts as the start of a named group just when a letter, "_" or "$" follows, so the
      // colons in "[::1]" stay literal.
      c = component[++i];
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?' ||
               (c == ':' && i + 1 < component.size() &&
                (std::isalpha(static_cast<unsigned char>(component[i + 1])) ||
                 component[i + 1] == '_' || component[i + 1] == '$'))) {
      return Failure{"invalid URL pattern `" + std::string(pattern) +
                     "`: groups and modifiers are not supported"};
    }
    if (lower_case) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Escaping each literal, even plain letters, keeps characters that the glob syntax might treat
    // specially from acting as wildcards: "a.*" becomes "\a\.*".
    glob += '\\';
    glob += c;
  }
  return GlobPattern::compile(glob);
}

// The value of a URL's port as the pattern compares it: canonical digits, or empty for
// none and for the scheme's default port. Nothing when the port is out of range.
std::optional<std::string> canonical_port(std::string_view scheme, std::string_view port) {
  std::size_t start = 0;
  // Stops before the last digit, so "0080" becomes "80" and "000" becomes "0" rather than empty.
  while (start + 1 < port.size() && port[start] == '0') {
    ++start;
  }
  port.remove_prefix(start);
  // With leading zeros gone, more than five digits must exceed 65535; the limit also keeps the sum
  // below from overflowing.
  if (port.size() > 5) {
    return std::nullopt;
  }
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) {
    return std::nullopt;
  }
  if (port == default_port(scheme)) {
    return std::string();
  }
  return std::string(port);
}

}  // namespace

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Failure{"invalid URL pattern `" + std::string(text) + "`: " + std::string(why)};
  };

  // Stopping at "/", "?" and "#" as well keeps a colon later in the text from being taken for the
  // end of a scheme, as in "/a:b".
  const std::size_t colon = find_unescaped(text, ":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || colon == 0) {
    return fail("no scheme");
  }
  const std::string scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  std::array<std::string, PartCount> parts;
  parts[Protocol] = scheme;
  parts[Username] = "*";
  parts[Password] = "*";

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = std::min(find_unescaped(rest, "/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last "@" separates user information from the host, so "a@b@host" has the user name "a@b"
    // and the host "host".
    const std::size_t at = rfind_unescaped(authority, '@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t sep = find_unescaped(userinfo, ":");
      parts[Username] = std::string(userinfo.substr(0, sep));
      // Once a user name is written the password is no longer free: "user@host" asks for an empty
      // one.
      parts[Password] =
          sep == std::string_view::npos ? std::string() : std::string(userinfo.substr(sep + 1));
      authority.remove_prefix(at + 1);
    }
    std::size_t port_sep = std::string_view::npos;
    // An IPv6 literal contains colons itself, so the port separator is looked for only directly
    // after the bracket: in "[::1]:8080" it is at index 5.
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return fail("unclosed [ in the host");
      }
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') {
          return fail("text after the host");
        }
        port_sep = close + 1;
      }
    } else {
      port_sep = rfind_unescaped(authority, ':');
    }
    parts[Hostname] = std::string(authority.substr(0, port_sep));
    if (parts[Hostname].empty()) {
      return fail("no host");
    }
    if (port_sep != std::string_view::npos) {
      parts[Port] = std::string(authority.substr(port_sep + 1));
    }
    // Clearing a written default port matches what canonical_port does to the URL: an https
    // pattern with ":443" equals one without a port.
    if (parts[Port] == default_port(scheme)) {
      parts[Port].clear();
    }
  }

  const std::size_t query_at = find_unescaped(rest, "?#");
  parts[Pathname] = std::string(rest.substr(0, query_at));
  if (query_at != std::string_view::npos) {
    rest.remove_prefix(query_at);
    const std::size_t hash_at = find_unescaped(rest, "#");
    // The text now starts at "?" or "#". For "?a=1#x" the hash is at index 4, so three characters
    // from index 1 give "a=1".
    if (rest.front() == '?') {
      parts[Search] = std::string(
          rest.substr(1, hash_at == std::string_view::npos ? std::string_view::npos : hash_at - 1));
    }
    if (hash_at != std::string_view::npos) {
      parts[Hash] = std::string(rest.substr(hash_at + 1));
    }
  }
  if (parts[Pathname].empty() || parts[Pathname] == "/") {
    parts[Pathname] = "*";
  }
  if (parts[Search].empty()) {
    parts[Search] = "*";
  }
  if (parts[Hash].empty()) {
    parts[Hash] = "*";
  }

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  for (int part = 0; part < PartCount; ++part) {
    // Lowering the case is limited to the scheme and host, the two parts that matches() lowers
    // too; the others compare case-sensitively.
    auto compiled = compile_component(text, parts[part], part == Protocol || part == Hostname);
    if (!compiled) {
      return Failure{compiled.error()};
    }
    pattern.parts_[part] = std::move(compiled).value();
  }
  return pattern;
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return false;
  }
  const boost::urls::url_view& u = *parsed;
  // After an authority the path is empty or begins with "/"; the parser also takes
  // "localhost:3000.evil.example" as port 3000 and a path, and that URL names another host.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return false;
  }

  std::array<std::string, PartCount> parts;
  parts[Protocol] = ascii_lower(u.scheme());
  parts[Username] = std::string(u.encoded_user());
  parts[Password] = std::string(u.encoded_password());
  // A host name is compared with its percent escapes decoded, so an escaped letter equals the
  // plain one. Address forms keep their encoded text, including the brackets that compile() leaves
  // in the pattern's host.
  if (u.host_type() == boost::urls::host_type::name) {
    parts[Hostname] = ascii_lower(u.host());
  } else {
    parts[Hostname] = ascii_lower(u.encoded_host());
  }
  if (u.has_port()) {
    auto port = canonical_port(parts[Protocol], u.port());
    if (!port) {
      return false;
    }
    parts[Port] = std::move(*port);
  }
  // Path, query and fragment are compared as encoded in the URL; percent escapes are not decoded
  // here.
  parts[Pathname] = std::string(u.encoded_path());
  // For these schemes an empty path after an authority means the root, so both spellings meet the
  // same path glob.
  if (parts[Pathname].empty() && u.has_authority() && is_special(parts[Protocol])) {
    parts[Pathname] = "/";
  }
  parts[Search] = std::string(u.encoded_query());
  parts[Hash] = std::string(u.encoded_fragment());

  for (int part = 0; part < PartCount; ++part) {
    if (!parts_[part].matches(parts[part])) {
      return false;
    }
  }
  return true;
}

}  // namespace trovik::manifest
