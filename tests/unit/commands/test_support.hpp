#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/fake_app.hpp"

namespace trovik::testing {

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

// Runs a fixed test command through the shell; the paths in it come from TempDir and
// need no quoting.
inline void run_or_fail(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0) << command;
}

// The install's events in a form that reads well in a failing test: "progress 2 Detecting
// platform...", "output <line>", "done true"; other events as name and JSON.
inline std::vector<std::string> event_lines(const std::vector<FakeApp::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events) {
    if (name == "install://progress") {
      out.push_back("progress " + payload.at("percent").dump() + " " +
                    payload.at("stage").get<std::string>());
    } else if (name == "install://output") {
      out.push_back("output " + payload.at("line").get<std::string>());
    } else if (name == "install://done") {
      out.push_back("done " + payload.at("success").dump());
    } else {
      out.push_back(name + " " + payload.dump());
    }
  }
  return out;
}

}  // namespace trovik::testing
