#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/tool_contract.hpp"

namespace trovik::commands {

// Where the install puts the link to the command-line tool, and where the page commands
// look for it.
inline constexpr std::string_view CLI_BIN_PATH = tool::CLI_BIN_PATH;

// Whether something stands at `path`, links followed: a dangling link or a status that
// cannot be read counts as absent. Nothing is run.
bool is_trovik_installed(const std::filesystem::path& path = CLI_BIN_PATH);

// The tool's answer to "--version" (input empty, output decoded as UTF-8 with
// replacement characters, surrounding white space removed; possibly empty), or nothing
// when it cannot be started or does not exit with status 0. Blocks until the tool exits.
std::optional<std::string> get_trovik_version(const std::filesystem::path& path = CLI_BIN_PATH);

}  // namespace trovik::commands
