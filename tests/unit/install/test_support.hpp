#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace trovik::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovik-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A stand-in for the command-line tool at `path`: it adds a line to "started" beside it,
// waits (up to 30 s) for a file "release" beside it, and then runs the shell commands
// `then`; never released, it fails with "never released".
inline void write_held_tool(const std::filesystem::path& path, const std::string& then) {
  write_text(path,
             "#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "echo $$ >> \"$here/started\"\n"
             "for i in $(seq 3000); do [ -e \"$here/release\" ] && break; sleep 0.01; done\n"
             "[ -e \"$here/release\" ] || { echo never released >&2; exit 7; }\n" +
                 then + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Runs a fixed test command through the shell; the paths in it come from TempDir and
// need no quoting.
inline void run_or_fail(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0) << command;
}

}  // namespace trovik::testing
