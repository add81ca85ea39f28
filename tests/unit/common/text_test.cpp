/*
 * Checks the text helpers with literal inputs: UTF-8 repair, trimming, line splitting, HTTP token
 * rules and system error texts.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>
#include <cerrno>

namespace trovik::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // Surrogates and overlong forms are invalid byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    // Valid text is exactly text that the repair leaves alone, so one table serves both functions.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  1.2.3\n"), "1.2.3");
  // C2 A0 is a no-break space and E3 80 80 an ideographic space; the plain space between x and y
  // stays.
  EXPECT_EQ(trim("\xC2\xA0x y\xE3\x80\x80\t"), "x y");
  EXPECT_EQ(trim(" \n\t "), "");
  EXPECT_EQ(trim(""), "");
}

// A final line feed ends the last line and does not open an empty one, so "\n" is one empty line
// and "" is none. A carriage return without a line feed after it is kept.
TEST(SplitLines, FollowsLineFeedsAndDropsCarriageReturnsBeforeThem) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\rb"), (Lines{"a\rb"}));
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("\n"), (Lines{""}));
}

TEST(IsHttpToken, AcceptsTokenCharactersOnly) {
  EXPECT_TRUE(is_http_token("GET"));
  EXPECT_TRUE(is_http_token("x-custom_header.1!#$%&'*+^`|~"));
  // The empty string is refused as well, since a token needs at least one character.
  for (const char* bad : {"", "a b", "a:b", "a\r", "caf\xC3\xA9", "(x)", "a/b"}) {
    EXPECT_FALSE(is_http_token(bad)) << bad;
  }
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace trovik::text
