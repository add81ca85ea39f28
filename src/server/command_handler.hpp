#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/queue.hpp"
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

// Decodes a ResizeBody from one JSON text, seeing repeated keys; the error text names
// what was wrong ("missing field `rows`", "invalid value: integer `70000`, expected u16").
std::variant<ResizeBody, std::string> decode_resize_body(std::string_view json_text);

// Pushes {"data":{"updated":...} or {},"key":"finish:{id}","success":...} onto a main
// connection's queue; a closed queue drops it. Never waits.
void send_finish(QueueSender<WsMessage> main_tx, std::string session_id, bool success,
                 std::optional<std::string> updated);

}  // namespace trovik::server
