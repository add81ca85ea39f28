#pragma once

// What /proc tells about a running server process.

#include <sys/types.h>

#include <optional>

namespace trovik::bench {

struct ProcStats {
  long rss_kb = 0;       // VmRSS: resident now
  long peak_rss_kb = 0;  // VmHWM: the most it was ever resident
  long threads = 0;
};

std::optional<ProcStats> read_proc_stats(pid_t pid);

// Starts the peak (VmHWM) afresh from the present resident size; ignored when refused.
void reset_peak_rss(pid_t pid);

}  // namespace trovik::bench
