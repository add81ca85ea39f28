#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/tool_contract.hpp"
#include "shell/app_handle.hpp"

// Installing the command-line tool from its release channel, and its beta update.
namespace trovik::commands {

inline constexpr std::string_view CLI_LIB_DIR = tool::INSTALL_DIR;
inline constexpr std::string_view CLI_ARCHIVE_NAME = "trovik.tar.gz";
inline constexpr std::string_view SYSTEM_WORD = "linux";
inline constexpr std::string_view PROCESSOR_WORD = "x64";

inline constexpr std::string_view INSTALL_PROGRESS_EVENT = "install://progress";
inline constexpr std::string_view INSTALL_OUTPUT_EVENT = "install://output";
inline constexpr std::string_view INSTALL_DONE_EVENT = "install://done";

// Where the install and the update find and put things. production() holds the
// program's fixed locations and build settings; tests substitute their own.
struct InstallConfig {
  // The archive's URL with three "{}" for the channel, the system and the processor word;
  // its minisign signature is served at the same URL plus ".minisig".
  std::string release_url;
  // The minisign public key that signs the archives (any form parse_public_key accepts).
  std::string release_public_key;
  std::filesystem::path lib_dir;       // receives the unpacked "trovik" directory
  std::filesystem::path bin_path;      // the link to lib_dir/bin/trovik; run to verify and update
  std::filesystem::path work_root;     // where each run's private work directory is made
  std::filesystem::path sudo_program;  // a bare name is searched on PATH

  static InstallConfig production();
};

// An error text, or nothing on success.
using CommandError = std::optional<std::string>;

// Emits "install://output" {"line": line}; a failed emission is ignored.
void emit_line(shell::AppHandle& app, const std::string& line);

// Downloads, checks, unpacks and installs the tool from `channel` ("stable" or "beta"),
// reporting progress as install events. sudo runs with the prompt "Password:" and the C
// locale, whatever the user's language, so that its prompt lines are dropped from the
// replay and a wrong password is recognised.
boost::asio::awaitable<CommandError> install_trovik_from_channel(
    std::shared_ptr<shell::AppHandle> app, std::string password, std::string channel,
    InstallConfig config = InstallConfig::production());

boost::asio::awaitable<CommandError> install_trovik(std::shared_ptr<shell::AppHandle> app_handle,
                                                    std::string password);
boost::asio::awaitable<CommandError> install_trovik_beta(
    std::shared_ptr<shell::AppHandle> app_handle, std::string password);

// Runs the installed tool's own beta update, with its standard input connected to nothing,
// and replays its output.
boost::asio::awaitable<CommandError> update_trovik_beta(
    std::shared_ptr<shell::AppHandle> app_handle,
    InstallConfig config = InstallConfig::production());

// The download's progress percent after `received` of `total` (not 0) bytes: 5 to 70.
int download_percent(std::uint64_t received, std::uint64_t total);

// The privileged command that puts the unpacked tool in place. It copies into a staging
// directory beside lib_dir first and only then swaps it in and relinks, so a failed copy
// leaves the previous installation working.
std::string install_shell_command(const InstallConfig& config,
                                  const std::filesystem::path& work_dir);

}  // namespace trovik::commands
