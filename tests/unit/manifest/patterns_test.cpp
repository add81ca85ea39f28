/*
 * Table-driven checks of the two pattern types that a manifest uses: a text glob and a URL
 * pattern. Each row is compiled and then matched against one subject, and the failure message
 * prints the pair so that a broken row can be found. Compilation returns a result that may hold an
 * error, so it is asserted before the pattern is dereferenced. Malformed patterns go through
 * separate loops that expect compilation itself to fail.
 */
#include <gtest/gtest.h>

#include "manifest/glob_pattern.hpp"
#include "manifest/url_pattern.hpp"

namespace trovik::manifest {
namespace {

TEST(GlobPattern, MatchesWholeTexts) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  // A pattern has to cover the whole subject, case included. With "a*b*c" and "aXXbYYbc" the last
  // star must stretch over "YYb" to reach the final "c"; with "aXXbYYbd" no stretch ends on "c",
  // so the row expects false. A "]" directly after "[" is a member of the set, and a backslash
  // makes the star literal.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"http://*", "http://a/b/c", true},
      {"http://*", "https://a", false},
      {"a*b*c", "aXXbYYbc", true},
      {"a*b*c", "aXXbYYbd", false},
      {"**a", "bbba", true},
      {"win-?", "win-1", true},
      {"win-?", "win-", false},
      {"win-[0-9]", "win-7", true},
      {"win-[!0-9]", "win-7", false},
      {"win-[!0-9]", "win-x", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
  };
  for (const auto& c : cases) {
    const auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(compiled.ok()) << c.pattern << ": " << compiled.error();
    EXPECT_EQ(compiled->matches(c.subject), c.matches) << c.pattern << " vs " << c.subject;
  }
  // In order: a set that is not closed, a backslash with nothing after it to escape, and a range
  // whose ends are reversed.
  for (const char* bad : {"[abc", "x\\", "[z-a]"}) {
    EXPECT_FALSE(GlobPattern::compile(bad).ok()) << bad;
  }
}

TEST(GlobPattern, StaysFastOnManyStars) {
  // Backtracking over every star would take ages here; the single resumption point does not.
  const auto compiled = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(compiled.ok());
  // The subject holds no "b", so the match can fail only after the stars have been tried, which is
  // the costly case.
  EXPECT_FALSE(compiled->matches(std::string(5000, 'a')));
}

TEST(UrlPattern, ComponentsFollowTheOriginRules) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/", true},
      {"https://example.com", "https://example.com", true},
      {"https://example.com", "https://example.com/a?b=c#d", true},
      {"https://example.com", "https://EXAMPLE.com/", true},
      {"https://example.com", "https://user:pw@example.com/", true},
      {"https://example.com/", "https://example.com/deep/path", true},
      {"https://example.com:443", "https://example.com/", true},
      {"https://Example.COM", "https://example.com/", true},
      {"https://example.com", "https://example.com:443/", true},
      {"https://example.com", "https://example.com:444/", false},
      {"https://example.com", "http://example.com/", false},
      {"https://example.com", "https://sub.example.com/", false},
      {"http://localhost:3000", "http://localhost:3000/", true},
      {"http://localhost:3000", "http://localhost/", false},
      {"http://localhost:3000", "http://localhost:80/", false},
      // Another host, not port 3000 and a path: after an authority a path begins with "/".
      {"http://localhost:3000", "http://localhost:3000.evil.example", false},
      {"http://localhost:3000", "http://localhost:3000.evil.example/", false},
      {"http://localhost:3000/**", "http://localhost:3000x/y", false},
      {"http://*.example.com", "http://a.example.com/", true},
      {"http://*.example.com", "http://example.com/", false},
      {"http://localhost:51050/**", "http://localhost:51050/x/y?z#w", true},
      {"http://localhost:51050/api/*", "http://localhost:51050/api/v1", true},
      {"http://localhost:51050/api/*", "http://localhost:51050/other", false},
      {"http://localhost:51050/api?x=1", "http://localhost:51050/api?x=1", true},
      {"http://localhost:51050/api?x=1", "http://localhost:51050/api?x=2", false},
      {"http://localhost:51050/api#top", "http://localhost:51050/api#end", false},
      {"http://[::1]:8080", "http://[::1]:8080/", true},
      {"http://[::1]:8080", "http://[::2]:8080/", false},
  };
  for (const auto& c : cases) {
    const auto compiled = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(compiled.ok()) << c.pattern << ": " << compiled.error();
    EXPECT_EQ(compiled->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
  }
  // A scheme and a host are both required, and the named, grouped and optional forms of richer
  // pattern syntaxes are refused.
  for (const char* bad : {"", "example.com", "://x", "https://", "https://x/:id", "https://x/(a|b)",
                          "https://x/{a}?", "https://[::1"}) {
    EXPECT_FALSE(UrlPattern::compile(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace trovik::manifest
