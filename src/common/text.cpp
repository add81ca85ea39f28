/*
 * Checks, cuts and repairs text byte by byte. valid_sequence judges one UTF-8 sequence at a time;
 * utf8_lossy, is_valid_utf8 and trim step through their input by the lengths it reports, and trim
 * decodes only what it has accepted. No state is kept between calls, and trim returns a view into
 * the caller's text, which must outlive it.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace trovik::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid; on
// an invalid one, `maximal` is the length of its maximal subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t& maximal) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the callers' loop conditions see to
  // that.
  const std::uint8_t b0 = byte(0);
  maximal = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Four lead bytes narrow the range of the second byte: after E0 and F0 the low values would be
    // overlong forms, after ED the high ones surrogates, and after F4 the high ones lie beyond
    // U+10FFFF.
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      return 0;
    }
    const std::uint8_t b = byte(i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      return 0;
    }
    // E2 82 41 fails at 41 with `maximal` at 2, so utf8_lossy writes one replacement for E2 82 and
    // then reads 41 afresh as "A".
    maximal = i + 1;
  }
  return need + 1;
}

// Decodes the code point at the start of valid UTF-8 text.
char32_t decode_one(std::string_view s, std::size_t len) {
  // The inner cast keeps a signed char of 0x80 or above from spreading its sign into the high
  // bits.
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(s[i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a replacement takes three bytes and may stand for a single one.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t len = valid_sequence(bytes.substr(i), maximal);
    if (len == 0) {
      out += kReplacement;
      i += maximal;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t len = valid_sequence(bytes.substr(i), maximal);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  // Leading: walk forward over white-space code points.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t maximal = 1;
    const std::size_t len = valid_sequence(text.substr(begin), maximal);
    if (len == 0 || !is_white_space(decode_one(text.substr(begin), len))) {
      break;
    }
    begin += len;
  }
  // Trailing: find the last code point that is not white space.
  std::size_t end = begin;
  // Sequences can be told apart only from the front, so this scans forward and moves `end` past
  // each code point that is not white space. For "a b " `end` goes to 1, then 3, and stays there.
  // Invalid bytes count as text and are kept.
  std::size_t i = begin;
  while (i < text.size()) {
    std::size_t maximal = 1;
    std::size_t len = valid_sequence(text.substr(i), maximal);
    const bool white = len != 0 && is_white_space(decode_one(text.substr(i), len));
    if (len == 0) {
      len = maximal;
    }
    i += len;
    if (!white) {
      end = i;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The first test keeps an empty line from looking at the byte before its own start. "a\r\n\nb"
    // gives "a", "" and "b".
    if (end > start && text[end - 1] == '\r') {
      --end;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  // For ENOENT on Linux this ends in " (os error 2)".
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace trovik::text
