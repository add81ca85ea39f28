/*
 * Builds a small terminal stream, whole or damaged, and feeds it in pieces of several sizes, since
 * the verdict must not depend on where frames split. Damage that puts a wrong byte after the
 * marker must give a fault; a stream that merely stops early must stay incomplete without one.
 */
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovik::bench {
namespace {

// The stream a terminal gives for `seq 7 12` after the shell's noise and the marker.
std::string good_stream() {
  std::string lines;
  for (int n = 7; n <= 12; ++n) {
    lines += std::to_string(n) + "\r\n";
  }
  // The echoed command spells the B as an octal escape, so the echo does not contain the marker
  // and only the printed line matches.
  return "$ exec sh -c 'printf \"\\102EGIN\\n\"; seq 7 12'\r\nBEGIN\r\n" + lines;
}

// Feeds `stream` in pieces of `size` bytes, as frames would bring it.
SeqStreamCheck check_in_pieces(const std::string& stream, std::size_t size) {
  SeqStreamCheck check("BEGIN\r\n", 7, 12);
  for (std::size_t at = 0; at < stream.size(); at += size) {
    check.feed(std::string_view(stream).substr(at, size));
  }
  return check;
}

TEST(SeqStreamCheck, AcceptsTheWholeStreamWhateverTheFrameSizes) {
  for (std::size_t size : {1, 2, 3, 5, 7, 4096}) {
    const auto check = check_in_pieces(good_stream(), size);
    EXPECT_TRUE(check.complete()) << "pieces of " << size << ": " << check.progress();
    EXPECT_FALSE(check.fault());
  }
}

TEST(SeqStreamCheck, CatchesEveryKindOfDamage) {
  const std::string good = good_stream();
  const auto after_marker = good.find("BEGIN\r\n") + 7;
  struct Case {
    const char* name;
    std::string stream;
    bool faulty;  // else merely incomplete
  };
  const std::vector<Case> cases = {
      {"a line lost", std::string(good).erase(after_marker + 3, 3), true},
      {"two lines swapped", std::string(good).replace(after_marker, 6, "8\r\n7\r\n"), true},
      {"a foreign byte", std::string(good).insert(after_marker + 5, "x"), true},
      {"bytes after the last line", good + "13\r\n", true},
      {"the tail lost", good.substr(0, good.size() - 2), false},
      {"no marker", good.substr(0, after_marker - 3), false},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {1, 4096}) {
      const auto check = check_in_pieces(c.stream, size);
      EXPECT_FALSE(check.complete()) << c.name;
      EXPECT_EQ(check.fault().has_value(), c.faulty) << c.name << ", pieces of " << size;
    }
  }
}

TEST(MarkerSearch, FindsAMarkerSplitAcrossPiecesAndGivesTheOffsetAfterIt) {
  MarkerSearch search("READY");
  EXPECT_FALSE(search.feed("xxRE"));
  EXPECT_FALSE(search.feed("AD"));
  // The kept tail is "READ", so the window is "READYabc": the marker ends at 5, less 4 tail bytes,
  // giving 1.
  EXPECT_EQ(search.feed("Yabc"), 1u);
  EXPECT_TRUE(search.found());
}

}  // namespace
}  // namespace trovik::bench
