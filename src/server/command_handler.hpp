#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http.hpp"
#include "server/json_body.hpp"
#include "server/state.hpp"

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

// The body of POST "/resize/{session_id}": {"cols":..,"rows":..} or [cols, rows], each an
// integer from 0 to 65535.
struct ResizeBody {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The body reader's shape for ResizeBody: each member exactly once, other members ignored.
DecodeResult<ResizeBody> decode_json_body(const JsonBody& body, std::type_identity<ResizeBody>);

// POST "/{command}/{session_id}/start": starts the tool (or, for "terminal", the login
// shell) in the session's terminal and answers 204 without waiting for the child; 404
// for an unknown session, 400 when the session's main connection is gone, 500 when the
// configuration file cannot be prepared.
boost::asio::awaitable<Response> start_command(AppState state, std::string command,
                                               std::string session_id, nlohmann::json body);

// POST "/resize/{session_id}": hands the size to the session's latest run; 204, or 404
// for an unknown session.
Response resize_pty(AppState state, std::string session_id, ResizeBody body);

}  // namespace trovik::server
