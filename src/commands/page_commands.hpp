#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace trovik::commands {

// What a page command answers: a JSON value that resolves the page's call, or an error
// text that rejects it (sent to the page as a JSON string).
struct CommandResult {
  nlohmann::json value;
  std::optional<std::string> error;

  static CommandResult ok(nlohmann::json value = nullptr) { return {std::move(value), {}}; }
  static CommandResult fail(std::string error) { return {nullptr, std::move(error)}; }
};

// One argument taken from the call's arguments object by key, or the shell's
// invalid-arguments text naming the key and the command. A missing key, null and a value
// of another JSON type all fail; keys that no argument names are ignored.
template <class T>
struct DecodedArg {
  std::optional<T> value;
  std::string error;
};
DecodedArg<std::string> text_arg(const nlohmann::json& args, const std::string& command,
                                 std::string_view key);
DecodedArg<bool> bool_arg(const nlohmann::json& args, const std::string& command,
                          std::string_view key);

// A command run at once on the UI thread.
using SyncCommand = CommandResult (*)(const std::shared_ptr<shell::AppHandle>& app,
                                      const nlohmann::json& args, const std::string& command);
// A command run as a task on the shell's asynchronous runtime. It decodes its own
// arguments inside the task, so a decoding failure rejects the call from there. The
// runtime's few workers also serve the local server, so the task never blocks one: it
// awaits network transfers, and hands every wait for a child, signature check or unpack
// to the blocking pool with run_blocking (common/run_blocking.hpp).
using AsyncCommand = boost::asio::awaitable<CommandResult> (*)(
    std::shared_ptr<shell::AppHandle> app, nlohmann::json args, std::string command);

struct CommandEntry {
  std::string_view name;
  std::variant<SyncCommand, AsyncCommand> run;
};

// The program's own page commands.
//
// Adding an asynchronous command takes two lines in page_commands.cpp: a function of the
// AsyncCommand form, for example
//
//   boost::asio::awaitable<CommandResult> run_install_trovik(
//       std::shared_ptr<shell::AppHandle> app, nlohmann::json args, std::string command) {
//     auto password = text_arg(args, command, "password");
//     if (!password.value) co_return CommandResult::fail(password.error);
//     co_return co_await install_trovik(app, *password.value, "stable");
//   }
//
// and its row {"install_trovik", run_install_trovik} in the table. The dispatcher starts
// the task on app->executor(), returns at once, and answers the call with the task's
// result (an exception that escapes the task rejects the call with its message).
std::span<const CommandEntry> command_table();

// Looks the call's command up in `table` (names compared whole, case-sensitively) and
// runs it; false, with the call left unanswered, for a name that is not there.
bool dispatch_from(std::span<const CommandEntry> table, std::shared_ptr<shell::AppHandle> app,
                   shell::InvokeCall& call);

// The shell's handler of the program's own page commands: dispatch_from(command_table()).
bool dispatch_command(std::shared_ptr<shell::AppHandle> app, shell::InvokeCall& call);

}  // namespace trovik::commands
