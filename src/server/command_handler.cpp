/*
 * Starts tool runs and login shells in a session's terminal and passes on terminal size changes. A
 * start looks up the session, then the main connection of its client, then writes the
 * configuration and builds the arguments, and finally hands everything to spawn_pty_command. The
 * session and connection maps are shared state, read under their own mutexes. Preparation failures
 * travel as text in a variant and become HTTP answers in start_command, while size bodies are
 * checked by decode_json_body before resize_pty uses them.
 */
#include "server/command_handler.hpp"

#include <cstdlib>
#include <exception>

#include "common/tool_contract.hpp"
#include "server/log.hpp"
#include "server/pty_runner.hpp"
#include "server/tool_paths.hpp"

namespace trovik::server {
namespace {

constexpr std::string_view SPECIFIC_SUFFIX = "_specific";
constexpr std::string_view TERMINAL_COMMAND = "terminal";

std::filesystem::path system_temp_dir() {
  // An empty TMPDIR names no directory; it would put the files in the working directory.
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir)
                                              : std::filesystem::path("/tmp");
}

std::variant<std::shared_ptr<const ConfigDir>, std::string> make_temp_dir() {
  auto made = make_config_dir(system_temp_dir());
  if (auto* error = std::get_if<std::string>(&made)) {
    return "failed to create temp dir: " + *error;
  }
  return std::get<std::shared_ptr<const ConfigDir>>(std::move(made));
}

// Gives null both for a missing key and for a body that is not an object, so callers can probe any
// JSON value. The pointer refers into `body` and must not outlive it.
const nlohmann::json* find_key(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) {
    return nullptr;
  }
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Adds nothing unless "type" is a string ending in the suffix and "resourceTypes" is an array.
// Elements that are not strings are skipped rather than reported.
void append_resource_types(const nlohmann::json& body, std::vector<std::string>& args) {
  const nlohmann::json* type = find_key(body, "type");
  const nlohmann::json* types = find_key(body, "resourceTypes");
  if (type == nullptr || !type->is_string() || !types || !types->is_array()) {
    return;
  }
  if (!type->get_ref<const std::string&>().ends_with(SPECIFIC_SUFFIX)) {
    return;
  }
  for (const auto& element : *types) {
    if (element.is_string()) {
      args.push_back(element.get<std::string>());
    }
  }
}

// How a value that does not fit is named in an error text.
std::string unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // A strict dump throws on invalid UTF-8; the replacing handler keeps the error message
      // itself from failing.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The parser stores non-negative integers as unsigned, so 65535 passes, while 65536 and -1 fall to
// the "invalid value" text. A float such as 80.0 is an "invalid type", even when it is whole.
std::variant<std::uint16_t, std::string> terminal_dimension(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return "invalid value: " + unexpected(value) + ", expected u16";
  }
  return "invalid type: " + unexpected(value) + ", expected u16";
}

}  // namespace

DecodeResult<ResizeBody> decode_json_body(const JsonBody& body, std::type_identity<ResizeBody>) {
  const nlohmann::json& value = body.value;
  ResizeBody size;
  if (value.is_array()) {
    // Elements are checked before the length, so ["a"] is reported as a wrong type and [80] as
    // "invalid length 1".
    for (std::size_t i = 0; i < value.size() && i < 2; ++i) {
      auto dimension = terminal_dimension(value[i]);
      if (auto* error = std::get_if<std::string>(&dimension)) {
        return BodyRejection{.message = *error};
      }
      (i == 0 ? size.cols : size.rows) = std::get<std::uint16_t>(dimension);
    }
    if (value.size() < 2) {
      return BodyRejection{.message = "invalid length " + std::to_string(value.size()) +
                                      ", expected struct ResizeBody with 2 elements"};
    }
    if (value.size() > 2) {
      // The two-element form followed by more is malformed text rather than a wrong shape.
      return BodyRejection{http::status::bad_request, "trailing elements after the size"};
    }
    return size;
  }
  if (!value.is_object()) {
    return BodyRejection{.message =
                             "invalid type: " + unexpected(value) + ", expected struct ResizeBody"};
  }
  // A parsed object holds one value per key, so a repeated member is visible only through
  // `repeated_keys`. Testing both keys first makes a duplicate win over a missing or ill-typed
  // member.
  for (const char* key : {"cols", "rows"}) {
    if (body.repeated_keys.count(key) != 0) {
      return BodyRejection{.message = "duplicate field `" + std::string(key) + "`"};
    }
  }
  for (const char* key : {"cols", "rows"}) {
    auto it = value.find(key);
    if (it == value.end()) {
      return BodyRejection{.message = "missing field `" + std::string(key) + "`"};
    }
    auto dimension = terminal_dimension(*it);
    if (auto* error = std::get_if<std::string>(&dimension)) {
      return BodyRejection{.message = std::string(key) + ": " + *error};
    }
    (key == std::string_view("cols") ? size.cols : size.rows) = std::get<std::uint16_t>(dimension);
  }
  return size;
}

std::variant<PreparedCommand, std::string> build_args_with_tempfile(std::string_view command,
                                                                    const nlohmann::json& body) {
  const nlohmann::json* config = nullptr;
  std::string content;
  // The init command uses a fixed configuration text and ignores any "config" in the body;
  // `config` stays null to mark that case further down.
  if (command == tool::INIT) {
    content = tool::INIT_CONFIG_TEXT;
  } else {
    config = find_key(body, "config");
    // Checked before the directory is made, so a request without a configuration leaves nothing on
    // disk.
    if (config == nullptr) {
      return "missing 'config' in body for command '" + std::string(command) + "'";
    }
  }

  auto made = make_temp_dir();
  if (auto* error = std::get_if<std::string>(&made)) {
    return *error;
  }
  PreparedCommand prepared{{}, std::get<std::shared_ptr<const ConfigDir>>(std::move(made)), false};

  if (config != nullptr) {
    try {
      // dump throws on strings that are not valid UTF-8; catching it here turns that into the same
      // kind of error text as the other failures.
      content = config->dump(2);
    } catch (const nlohmann::json::exception& e) {
      return "failed to serialize config: " + std::string(e.what());
    }
  }
  // The configuration is readable and writable by its owner alone.
  if (auto error = write_config_file(*prepared.temp_dir, content, 0600)) {
    return "failed to write temp config: " + *error;
  }
  std::filesystem::path file = prepared.temp_dir->path / tool::CONFIG_FILE_NAME;

  // The path goes to the tool byte for byte: a lossy conversion would name another file.
  std::vector<std::string>& args = prepared.args;
  args.emplace_back(command);
  if (command == tool::INIT) {
    args.insert(args.end(), {std::string(tool::CONFIG_FLAG), file.string(),
                             std::string(tool::SKIP_BANNER_FLAG)});
    const nlohmann::json* sensitive = find_key(body, "includeSensitive");
    // Requires a JSON true: the string "true" or the number 1 does not add the flag.
    if (sensitive != nullptr && sensitive->is_boolean() && sensitive->get<bool>()) {
      args.emplace_back(tool::INCLUDE_SENSITIVE_FLAG);
    }
    prepared.read_back = true;
    return prepared;
  }
  // Resource types come directly after the command name and before the flags. Other commands get
  // just the name and the configuration path, and `read_back` stays false for them.
  if (command == tool::IMPORT || command == tool::REFRESH) {
    append_resource_types(body, args);
    if (command == tool::IMPORT) {
      args.emplace_back(tool::UPDATE_EXISTING_FLAG);
    }
    prepared.read_back = true;
  }
  args.insert(args.end(), {std::string(tool::CONFIG_FLAG), file.string()});
  return prepared;
}

// The parameters are taken by value because a coroutine can outlive its caller's arguments; the
// copies live in its frame across the suspension.
boost::asio::awaitable<Response> start_command(AppState state, std::string command,
                                               std::string session_id, nlohmann::json body) {
  log_out("[command] start_command: command=" + log_value(command) +
          ", session_id=" + log_value(session_id));
  std::string client_id;
  {
    // Each lock covers one lookup and the needed value is copied out, so the two mutexes are never
    // held together here, nor across the co_await below, where another thread might resume the
    // coroutine.
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->map.find(session_id);
    if (it == state.sessions->map.end()) {
      log_out("[command] session not found: " + log_value(session_id));
      co_return text_response(http::status::not_found, "Session not found");
    }
    client_id = it->second.client_id;
  }
  // Optional because the sender is known only after the lookup; past this block it is always set,
  // which the dereference below relies on.
  std::optional<QueueSender<WsMessage>> main_tx;
  {
    std::lock_guard lock(state.main_conns->mutex);
    auto it = state.main_conns->map.find(client_id);
    if (it == state.main_conns->map.end()) {
      log_out("[command] client not connected: " + log_value(client_id));
      co_return text_response(http::status::bad_request, "Client not connected");
    }
    main_tx = it->second.tx;
  }

  std::string program;
  std::vector<std::string> args;
  std::shared_ptr<const ConfigDir> temp_dir;
  bool read_back = false;
  bool login_shell = false;
  // The shell takes no arguments and no configuration, so `args` stays empty, `temp_dir` stays
  // null and the request body is not looked at.
  if (command == TERMINAL_COMMAND) {
    program = login_shell_program();
    login_shell = true;
  } else {
    auto prepared = build_args_with_tempfile(command, body);
    if (auto* error = std::get_if<std::string>(&prepared)) {
      log_err("[command] failed to prepare command: " + log_value(*error));
      co_return text_response(http::status::internal_server_error, *error);
    }
    auto& ready = std::get<PreparedCommand>(prepared);
    program = state.trovik_bin.string();
    args = std::move(ready.args);
    temp_dir = std::move(ready.temp_dir);
    read_back = ready.read_back;
  }
  // The moved-from locals must not be used after this call. The directory's shared ownership
  // passes to the run along with the arguments.
  co_await spawn_pty_command(state, std::move(program), std::move(args), std::move(session_id),
                             std::move(temp_dir), std::move(*main_tx), read_back, login_shell);
  co_return empty_response(http::status::no_content);
}

Response resize_pty(AppState state, std::string session_id, ResizeBody body) {
  // The lock is held through the push, because `it` points into the shared map and would dangle if
  // the session were erased meanwhile.
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->map.find(session_id);
  if (it == state.sessions->map.end()) {
    return text_response(http::status::not_found, "Session not found");
  }
  // A run that has gone refuses the push; the size is then simply dropped.
  if (it->second.resize_tx) {
    it->second.resize_tx->push({body.cols, body.rows});
  }
  // A session that has no run yet gets the same answer as one whose size was passed on.
  return empty_response(http::status::no_content);
}

}  // namespace trovik::server
