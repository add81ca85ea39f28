/*
 * Turns a glob into a list of tokens once and then matches texts against that list without
 * recursion. Compiling resolves escapes, gathers class ranges and rejects malformed patterns, so
 * matching cannot fail and only answers yes or no. Both steps work on single char values, so a
 * character of several UTF-8 bytes needs as many "?" as it has bytes.
 */
#include "manifest/glob_pattern.hpp"

namespace trovik::manifest {

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Token token;
    if (c == '*') {
      // Adjacent stars mean the same as one, so "a**b" yields three tokens: a, a run and b.
      if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::AnyRun) {
        continue;
      }
      token.kind = Token::Kind::AnyRun;
    } else if (c == '?') {
      token.kind = Token::Kind::AnyOne;
    } else if (c == '\\') {
      if (i + 1 == text.size()) {
        return Failure{"invalid glob pattern `" + std::string(text) + "`: trailing escape"};
      }
      token.kind = Token::Kind::Literal;
      token.literal = text[++i];
    } else if (c == '[') {
      token.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < text.size()) {
        // A "]" right after the opening (or its negation) is a member, not the end.
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char low = text[j];
        if (low == '\\' && j + 1 < text.size()) {
          low = text[++j];
        }
        char high = low;
        // A "-" forms a range only with a member after it. In "[a-c]" the pair is a to c, while in
        // "[a-]" the "]" follows, so "a" and "-" become two single members.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          j += 2;
          high = text[j];
          if (high == '\\' && j + 1 < text.size()) {
            high = text[++j];
          }
          if (high < low) {
            return Failure{"invalid glob pattern `" + std::string(text) + "`: reversed range"};
          }
        }
        token.ranges.emplace_back(low, high);
        ++j;
      }
      // Since a leading "]" is a member, "[]" and "[!]" end up here as well.
      if (!closed) {
        return Failure{"invalid glob pattern `" + std::string(text) + "`: unclosed ["};
      }
      // Leaves i on the closing "]", and the loop's own increment then steps past it.
      i = j;
    } else {
      token.kind = Token::Kind::Literal;
      token.literal = c;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool GlobPattern::token_matches(const Token& token, char c) {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.literal == c;
    case Token::Kind::AnyOne:
      return true;
    case Token::Kind::Class: {
      bool member = false;
      for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) {
          member = true;
          break;
        }
      }
      // Negation flips the result: for "[!a-c]", "b" is a member and fails, while "d" is not and
      // passes.
      return member != token.negated;
    }
    case Token::Kind::AnyRun:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view subject) const {
  // Greedy matching with one resumption point: on a mismatch the last "*" takes one more
  // character. Runs of "*" are merged at compile time, so this stays O(pattern * subject).
  std::size_t t = 0;
  std::size_t s = 0;
  std::size_t star_token = std::string_view::npos;
  std::size_t star_subject = 0;
  // For "*ab" on "aab", the star first takes nothing and "a" matches, but "b" fails on the second
  // "a". The star then takes one character, matching resumes at index 1, and "ab" fits.
  while (s < subject.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      star_token = t++;
      star_subject = s;
    } else if (t < tokens_.size() && token_matches(tokens_[t], subject[s])) {
      ++t;
      ++s;
    } else if (star_token != std::string_view::npos) {
      t = star_token + 1;
      s = ++star_subject;
    } else {
      return false;
    }
  }
  // The text is used up, and only a run can match nothing, so "ab*" admits "ab" but "ab?" does
  // not.
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
    ++t;
  }
  return t == tokens_.size();
}

}  // namespace trovik::manifest
