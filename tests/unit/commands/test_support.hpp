#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/environment.hpp"
#include "support/fake_app.hpp"

namespace trovik::testing {

// A stand-in for the command-line tool at `path`: it adds a line to "started" beside it,
// waits (up to 30 s) for a file "release" beside it, and then runs the shell commands
// `then`; never released, it fails with "never released".
inline void write_held_tool(const std::filesystem::path& path, const std::string& then) {
  write_file_with_mode(
      path,
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      "echo $$ >> \"$here/started\"\n"
      "for i in $(seq 3000); do [ -e \"$here/release\" ] && break; sleep 0.01; done\n"
      "[ -e \"$here/release\" ] || { echo never released >&2; exit 7; }\n" +
          then + "\n",
      std::filesystem::perms(0755));
}

// Creates the file `release` once `started` exists, looking every few milliseconds from
// the runtime it runs on, for at most 30 s.
inline boost::asio::awaitable<void> release_when(std::filesystem::path started,
                                                 std::filesystem::path release) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::ofstream{release};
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
