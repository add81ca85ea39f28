/*
 * Reads a process's memory and thread figures from the text of its /proc status entry, and
 * restarts its memory peak by a write to clear_refs.
 */
#include "proc_stats.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace trovik::bench {

std::optional<ProcStats> read_proc_stats(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    return std::nullopt;
  }
  ProcStats stats;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    long value = 0;
    // A line "VmRSS: 1234 kB" gives the name "VmRSS:" and the value 1234; the unit stays unread.
    fields >> name >> value;
    if (name == "VmRSS:") {
      stats.rss_kb = value;
    } else if (name == "VmHWM:") {
      stats.peak_rss_kb = value;
    } else if (name == "Threads:") {
      stats.threads = value;
    }
  }
  return stats;
}

void reset_peak_rss(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace trovik::bench
