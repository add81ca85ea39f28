#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovik::server {

// The tool's arguments after the program path, the run's own temporary directory, and
// whether the configuration file is read back for the finish message.
struct PreparedCommand {
  std::vector<std::string> args;
  std::filesystem::path temp_dir;
  bool read_back = false;
};

// Makes a fresh owner-only "trovik-{uuid}" directory under the system temporary directory,
// writes the configuration file into it and builds the argument list for `command`.
// Gives the error text on failure. Never called for "terminal".
std::variant<PreparedCommand, std::string> build_args_with_tempfile(std::string_view command,
                                                                    const nlohmann::json& body);

}  // namespace trovik::server
