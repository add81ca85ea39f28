// The capability table's matchers: a URL pattern and a glob compiled from the first line
// and matched against the second, and this build's table asked whether a page at the
// whole input may call a program command. Input: a pattern, a line feed, a URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "manifest/capabilities.hpp"
#include "manifest/glob_pattern.hpp"
#include "manifest/url_pattern.hpp"
#include "trovik/build_config.hpp"

using namespace trovik::manifest;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The origin of a URL as a browser sees it: scheme, host and port, the port filled in for
// http and https. Nothing for a URL that names no host, and for one whose path does not
// follow its authority directly (no browser takes "http://host:3000.evil/" for port 3000).
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) {
    return std::nullopt;
  }
  const auto path = parsed->encoded_path();
  if (!path.empty() && !path.starts_with('/')) {
    return std::nullopt;
  }
  const std::string scheme = lower(parsed->scheme());
  std::string port(parsed->port());
  while (port.size() > 1 && port.front() == '0') {
    port.erase(0, 1);
  }
  if (port.empty()) {
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }
  return scheme + "://" + lower(parsed->host()) + ":" + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view pattern = input.substr(0, line_end);
  const std::string_view url =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  if (auto glob = GlobPattern::compile(pattern)) {
    const bool matched = glob->matches(url);
    // A glob without special characters is the text itself.
    if (pattern.find_first_of("*?[\\") == std::string_view::npos && matched != (pattern == url)) {
      std::abort();
    }
  }
  if (auto compiled = UrlPattern::compile(pattern)) {
    (void)compiled->matches(url);
  }

  // Only pages of the dashboards' and the development origin may call program commands.
  static const CapabilityTable table = CapabilityTable::build_embedded().value();
  static const std::string allowed[] = {*origin_of(trovik::build::DASHBOARD_URL),
                                        *origin_of(trovik::build::STAGING_DASHBOARD_URL),
                                        *origin_of("http://localhost:3000")};
  const std::string page(input);
  if (!table.match_grants("get_staging_mode", "main", "main", PageOrigin::remote(page)).empty()) {
    const auto origin = origin_of(page);
    if (!origin || (*origin != allowed[0] && *origin != allowed[1] && *origin != allowed[2])) {
      std::abort();
    }
  }
  return 0;
}
