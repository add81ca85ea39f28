#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace trovik::manifest {

// A shell-style glob matched against a whole text: "*" any run of characters ("/"
// included), "?" any one character, "[...]" one character of a class ("[!...]" or
// "[^...]" negates, "a-z" is a range), "\" takes the next character literally.
class GlobPattern {
 public:
  GlobPattern() = default;  // the empty pattern: admits only the empty text
  static Result<GlobPattern> compile(std::string_view text);

  const std::string& text() const { return text_; }
  bool matches(std::string_view subject) const;

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // Class only
  };

  static bool token_matches(const Token& token, char c);

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace trovik::manifest
