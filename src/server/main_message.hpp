#pragma once

// The page's control messages on the main socket, one per text frame:
//   {"key": "terminate"}                                        ends the program;
//   {"key": "update-config", "sessionId": "...", "config": "..."} replaces a session's
//                                                                 configuration file.
// Anything else (not JSON, nested deeper than json_input::MAX_DEPTH, not an object, no
// text "key", another key) is ignored.

#include <string>
#include <string_view>

namespace trovik::server {

struct MainMessage {
  enum class Kind { Ignored, Terminate, UpdateConfig };
  Kind kind = Kind::Ignored;
  std::string session_id;  // update-config: "sessionId" when it is a text, else empty
  std::string config;      // update-config: "config" when it is a text, else empty
};

MainMessage read_main_message(std::string_view text);

}  // namespace trovik::server
