/*
 * Connects commands that the page calls by name to the functions that carry them out. A lookup in
 * a table finds the entry, whose variant decides the path: a synchronous command runs and is
 * answered within the dispatch, an asynchronous one is started as a coroutine on the app's
 * executor and answered when it ends. Both paths decode arguments with the same helpers, carry
 * their outcome in a CommandResult and turn a standard exception into a rejection.
 */
#include "commands/page_commands.hpp"

#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/install.hpp"
#include "commands/trovik_cli.hpp"
#include "commands/updater.hpp"
#include "settings.hpp"

namespace trovik::commands {
namespace {

using Args = const nlohmann::json&;
using App = const std::shared_ptr<shell::AppHandle>&;

// The value under `key`, of whatever JSON type; null when there is none.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  // The returned pointer refers into args and is valid only as long as args is. A key that is
  // present with the value null gives a pointer to that null, not nullptr, so the two cases get
  // different error texts.
  if (!args.is_object()) {
    return nullptr;
  }
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// For a wanted string, an absent key gives "missing required key" and the number 5 gives "expected
// a string, found number".
std::string type_mismatch(const nlohmann::json* found, std::string_view expected) {
  if (found == nullptr) {
    return "missing required key";
  }
  return std::string("expected ") + std::string(expected) + ", found " + found->type_name();
}

// Both answering paths end here, so a result leads to one reject or one resolve. An error wins
// over any value in the same result.
void answer(shell::InvokeResponder& responder, CommandResult result) {
  if (result.error) {
    responder.reject(std::move(*result.error));
  } else {
    responder.resolve(std::move(result.value));
  }
}

CommandResult settings_write_result(const std::optional<std::string>& error) {
  return error ? CommandResult::fail(*error) : CommandResult::ok();
}

// Without a distro the command still succeeds, with a JSON null as its value.
CommandResult run_get_wsl_distro(App app, Args, const std::string&) {
  auto distro = get_wsl_distro(*app);
  return CommandResult::ok(distro ? nlohmann::json(std::move(*distro)) : nlohmann::json());
}

CommandResult run_set_wsl_distro(App app, Args args, const std::string& command) {
  auto distro = text_arg(args, command, "distro");
  // A missing or mistyped argument returns here, before the setting is touched.
  if (!distro.value) {
    return CommandResult::fail(std::move(distro.error));
  }
  return settings_write_result(set_wsl_distro(*app, std::move(*distro.value)));
}

CommandResult run_get_staging_mode(App app, Args, const std::string&) {
  return CommandResult::ok(get_staging_mode(*app));
}

CommandResult run_set_staging_mode(App app, Args args, const std::string& command) {
  const auto enabled = bool_arg(args, command, "enabled");
  if (!enabled.value) {
    return CommandResult::fail(enabled.error);
  }
  return settings_write_result(set_staging_mode(*app, *enabled.value));
}

// A version that cannot be found is a success with null, not a rejection.
CommandResult run_get_trovik_version(App, Args, const std::string&) {
  auto version = get_trovik_version();
  return CommandResult::ok(version ? nlohmann::json(std::move(*version)) : nlohmann::json());
}

CommandResult run_is_trovik_installed(App, Args, const std::string&) {
  return CommandResult::ok(is_trovik_installed());
}

CommandResult from_error(CommandError error) {
  return error ? CommandResult::fail(std::move(*error)) : CommandResult::ok();
}

// Arguments arrive by value, as the coroutine can run on after the dispatching call has returned.
// They are decoded before the install starts, so a bad password argument causes no download.
boost::asio::awaitable<CommandResult> run_install_trovik(std::shared_ptr<shell::AppHandle> app,
                                                         nlohmann::json args, std::string command) {
  auto password = text_arg(args, command, "password");
  if (!password.value) {
    co_return CommandResult::fail(std::move(password.error));
  }
  co_return from_error(co_await install_trovik(std::move(app), std::move(*password.value)));
}

boost::asio::awaitable<CommandResult> run_install_trovik_beta(std::shared_ptr<shell::AppHandle> app,
                                                              nlohmann::json args,
                                                              std::string command) {
  auto password = text_arg(args, command, "password");
  if (!password.value) {
    co_return CommandResult::fail(std::move(password.error));
  }
  co_return from_error(co_await install_trovik_beta(std::move(app), std::move(*password.value)));
}

boost::asio::awaitable<CommandResult> run_update_trovik_beta(std::shared_ptr<shell::AppHandle> app,
                                                             nlohmann::json, std::string) {
  co_return from_error(co_await update_trovik_beta(std::move(app)));
}

boost::asio::awaitable<CommandResult> run_check_for_updates(std::shared_ptr<shell::AppHandle> app,
                                                            nlohmann::json, std::string) {
  co_return from_error(co_await check_for_updates(std::move(app)));
}

// The signature of each function selects the variant held in its entry: those that return an
// awaitable are spawned, the others run directly in the dispatch. The array size is written out
// and has to grow with each new row.
const std::array<CommandEntry, 10> COMMAND_TABLE = {{
    {"install_trovik", run_install_trovik},
    {"install_trovik_beta", run_install_trovik_beta},
    {"update_trovik_beta", run_update_trovik_beta},
    {"check_for_updates", run_check_for_updates},
    {"get_wsl_distro", run_get_wsl_distro},
    {"set_wsl_distro", run_set_wsl_distro},
    {"get_staging_mode", run_get_staging_mode},
    {"set_staging_mode", run_set_staging_mode},
    {"get_trovik_version", run_get_trovik_version},
    {"is_trovik_installed", run_is_trovik_installed},
}};

// Owns everything it uses, including a share of the responder, because it is detached and nobody
// waits for it.
boost::asio::awaitable<void> run_async(AsyncCommand command, std::shared_ptr<shell::AppHandle> app,
                                       nlohmann::json args, std::string name,
                                       std::shared_ptr<shell::InvokeResponder> responder) {
  CommandResult result;
  try {
    result = co_await command(std::move(app), std::move(args), std::move(name));
  } catch (const std::exception& error) {
    // A detached coroutine's exception would be discarded and the page left without an answer, so
    // it becomes an error result here.
    result = CommandResult::fail(error.what());
  }
  answer(*responder, std::move(result));
}

}  // namespace

// Gives either a value or an error text, and converts nothing: a number under the key is refused,
// not turned into text.
DecodedArg<std::string> text_arg(const nlohmann::json& args, const std::string& command,
                                 std::string_view key) {
  const nlohmann::json* found = find_arg(args, key);
  if (found != nullptr && found->is_string()) {
    return {found->get<std::string>(), {}};
  }
  return {std::nullopt,
          shell::invalid_args_text(command, std::string(key), type_mismatch(found, "a string"))};
}

// Accepts JSON true and false only; 1 or the string "true" yields the error text.
DecodedArg<bool> bool_arg(const nlohmann::json& args, const std::string& command,
                          std::string_view key) {
  const nlohmann::json* found = find_arg(args, key);
  if (found != nullptr && found->is_boolean()) {
    return {found->get<bool>(), {}};
  }
  return {std::nullopt,
          shell::invalid_args_text(command, std::string(key), type_mismatch(found, "a boolean"))};
}

std::span<const CommandEntry> command_table() {
  return COMMAND_TABLE;
}

// The result tells whether the name was found, not whether the command succeeded. On false the
// responder is untouched, so the caller can still answer the call. The table is a parameter, so
// other entries can be dispatched by the same rules.
bool dispatch_from(std::span<const CommandEntry> table, std::shared_ptr<shell::AppHandle> app,
                   shell::InvokeCall& call) {
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& candidate : table) {
    if (candidate.name == call.command) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    return false;
  }
  if (const auto* sync = std::get_if<SyncCommand>(&entry->run)) {
    CommandResult result;
    // The call comes from the shell's main loop; nothing may unwind into it.
    try {
      result = (*sync)(app, call.args, call.command);
    } catch (const std::exception& error) {
      result = CommandResult::fail(error.what());
    }
    answer(*call.responder, std::move(result));
    return true;
  }
  // Taken before the spawn, since app is moved from within that call's arguments and their
  // evaluation order is not fixed.
  auto executor = app->executor();
  // The function, the arguments, the name and the responder are copied into the coroutine, so
  // neither the table nor the call has to outlive this function.
  boost::asio::co_spawn(executor,
                        run_async(std::get<AsyncCommand>(entry->run), std::move(app), call.args,
                                  call.command, call.responder),
                        boost::asio::detached);
  // Returned once the coroutine is started; its answer may come much later.
  return true;
}

bool dispatch_command(std::shared_ptr<shell::AppHandle> app, shell::InvokeCall& call) {
  return dispatch_from(command_table(), std::move(app), call);
}

}  // namespace trovik::commands
