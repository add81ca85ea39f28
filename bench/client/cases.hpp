#pragma once

// The measured cases. Each walks the whole road of a terminal session against one
// server (ours or the reference peer) and returns its figures or a failure text.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "road.hpp"

namespace trovik::bench {

// The text a run ends with when its child exited with status 0.
inline constexpr std::string_view END_TEXT_OK = "\x1b[34mSession ended exit code 0\x1b[0m";

struct StreamFigures {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t max_frame = 0;
  double seconds_to_end = 0;     // from POST start to the end text
  double seconds_to_finish = 0;  // from POST start to the finish message
};

// Runs `command` in the session's login shell (by typing "exec COMMAND") and counts the
// terminal bytes until the run ends.
asio::awaitable<Result<StreamFigures>> stream_case(const Target& target, std::string command);

struct KeysFigures {
  std::uint64_t count = 0;
  double median_us = 0;
  double p99_us = 0;
};

// Types one byte at a time into `cat` on a raw terminal and waits for its echo.
asio::awaitable<Result<KeysFigures>> keys_case(const Target& target, std::uint64_t count);

struct ConcurrentFigures {
  std::uint64_t sessions = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::optional<long> peak_rss_kb;  // of the server process, when its pid is known
  std::optional<long> peak_threads;
  std::uint64_t faulty = 0;  // streams that lost, reordered or mixed bytes, or did not end
  std::string first_fault;
};

// `sessions` sessions of one client stream `lines` numbered lines each, all at once;
// every stream must arrive whole and in order; the faulty ones are counted.
asio::awaitable<Result<ConcurrentFigures>> concurrent_case(const Target& target,
                                                           std::uint64_t sessions,
                                                           std::uint64_t lines,
                                                           std::optional<pid_t> server_pid);

struct StallFigures {
  std::uint64_t bytes = 0;            // terminal bytes that arrived after the marker
  double drain_seconds = 0;           // from the end of the stall to the end text
  std::optional<long> rss_before_kb;  // the server's, before the child started
  std::optional<long> peak_rss_kb;    // the server's peak during the case
  std::optional<std::string> fault;   // a lost, doubled or reordered byte, or an early end
};

// A page that stops reading: the child prints `file` (a marker line, then the numbers
// `first` to `last`, one per line) while the session socket is not read for `stall`; then
// everything is read and checked byte for byte.
asio::awaitable<Result<StallFigures>> stall_case(const Target& target, std::string file,
                                                 std::uint64_t first, std::uint64_t last,
                                                 std::chrono::milliseconds stall,
                                                 std::optional<pid_t> server_pid);

}  // namespace trovik::bench
