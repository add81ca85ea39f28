#pragma once

// Checks that a terminal stream arrived whole and in order. The stream starts with
// whatever the shell prints (prompt, the echo of the typed command), then a marker the
// child prints, then exactly the decimal numbers `first` to `last`, each on a line of its
// own ended by "\r\n" (the terminal turns the child's "\n" into "\r\n"). Any lost,
// doubled, reordered or foreign byte after the marker is a fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::bench {

// Finds a marker in a stream that arrives in pieces of any size.
class MarkerSearch {
 public:
  explicit MarkerSearch(std::string marker) : marker_(std::move(marker)) {}
  // Offset just past the marker within `piece` when this piece completes it.
  std::optional<std::size_t> feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  std::string marker_;
  std::string tail_;  // the last bytes seen, shorter than the marker
  bool found_ = false;
};

class SeqStreamCheck {
 public:
  SeqStreamCheck(std::string marker, std::uint64_t first, std::uint64_t last);

  void feed(std::string_view piece);
  // The marker and every line arrived, and nothing after the last line.
  bool complete() const { return !fault_ && marker_.found() && next_ > last_; }
  const std::optional<std::string>& fault() const { return fault_; }
  // Bytes matched after the marker so far.
  std::uint64_t checked() const { return checked_; }
  // Where the stream stands, for the report of an incomplete one.
  std::string progress() const;

 private:
  void set_line();

  MarkerSearch marker_;
  std::uint64_t next_;
  std::uint64_t last_;
  std::string line_;  // the line that `next_` should arrive as
  std::size_t at_ = 0;
  std::uint64_t checked_ = 0;  // bytes matched after the marker
  std::optional<std::string> fault_;
};

}  // namespace trovik::bench
