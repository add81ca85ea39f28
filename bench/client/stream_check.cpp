/*
 * Drops everything up to and including the marker, then compares each later byte with the text of
 * the line expected next. The search tells how much of the completing piece to skip, so checking
 * starts within that same piece. The first fault is final: later pieces are ignored.
 */
#include "stream_check.hpp"

namespace trovik::bench {

std::optional<std::size_t> MarkerSearch::feed(std::string_view piece) {
  if (found_) {
    return std::nullopt;
  }
  const std::string window = tail_ + std::string(piece);
  if (const auto at = window.find(marker_); at != std::string::npos) {
    found_ = true;
    tail_.clear();
    // The match is placed in the window, so the length of the old tail is taken off to give an
    // offset in the piece.
    return at + marker_.size() - (window.size() - piece.size());
  }
  // One byte less than the marker is enough to complete a split one later.
  const std::size_t keep = std::min(window.size(), marker_.size() - 1);
  tail_ = window.substr(window.size() - keep);
  return std::nullopt;
}

SeqStreamCheck::SeqStreamCheck(std::string marker, std::uint64_t first, std::uint64_t last)
    : marker_(std::move(marker)), next_(first), last_(last) {
  set_line();
}

void SeqStreamCheck::set_line() {
  line_ = std::to_string(next_) + "\r\n";
  at_ = 0;
}

std::string SeqStreamCheck::progress() const {
  if (!marker_.found()) {
    return "the marker never arrived";
  }
  return std::to_string(checked_) + " bytes after the marker, next line " + std::to_string(next_) +
         " of " + std::to_string(last_);
}

void SeqStreamCheck::feed(std::string_view piece) {
  if (fault_) {
    return;
  }
  if (!marker_.found()) {
    const auto after = marker_.feed(piece);
    if (!after) {
      return;
    }
    piece.remove_prefix(*after);
  }
  for (const char byte : piece) {
    // Tested before the comparison, because the line after the last is already prepared and would
    // otherwise be accepted.
    if (next_ > last_) {
      fault_ = "unexpected bytes after the last line, " + std::to_string(checked_) +
               " bytes after the marker";
      return;
    }
    if (byte != line_[at_]) {
      fault_ = "wrong byte " + std::to_string(static_cast<unsigned char>(byte)) + " in line " +
               std::to_string(next_) + " at column " + std::to_string(at_) + ", " +
               std::to_string(checked_) + " bytes after the marker";
      return;
    }
    ++checked_;
    if (++at_ == line_.size()) {
      ++next_;
      set_line();
    }
  }
}

}  // namespace trovik::bench
