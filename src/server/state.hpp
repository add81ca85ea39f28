#pragma once

// The local server's shared state: the per-launch values and the two maps that every
// handler and socket task works on.

#include "server/app_handle.hpp"
#include "server/config_dir.hpp"
#include "server/queue.hpp"
#include "server/terminal_control.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace trovik::server {

// One message for a WebSocket writer: a text or binary frame, or a close frame without
// status code or reason (data unused).
struct WsMessage {
  enum class Kind { Text, Binary, Close } kind;
  std::string data;
};

// A socket's queue counts the bytes of its frames, so that a terminal run can tell a page
// that falls behind.
template <>
struct QueueWeight<WsMessage> {
  static std::size_t of(const WsMessage& message) { return message.data.size(); }
};

// One open main socket.
struct MainConn {
  std::string client_id;
  QueueSender<WsMessage> tx;
};

// One terminal session; made by POST "/session" and kept until the process ends.
struct SessionState {
  std::string client_id;
  std::optional<QueueSender<WsMessage>> ws_tx;
  boost::asio::any_io_executor ws_executor;  // of the socket in ws_tx: where it runs
  // The terminal of the session's latest run: input bytes, and (cols, rows) sizes.
  std::shared_ptr<TerminalInput> input_tx;
  std::shared_ptr<TerminalResizer> resize_tx;
  std::optional<std::filesystem::path> config_path;
  // The directory of `config_path`, held since its run made it: the file is only written
  // through it. The run lets go of it when it removes the directory.
  std::shared_ptr<const ConfigDir> config_dir;
};

// The lock is held only for a lookup, an insert, a removal, a field update, a log line or
// one non-blocking push (and the update-config file write); never across a co_await or
// network I/O, and never together with the other map's lock.
template <class V>
struct LockedMap {
  std::mutex mutex;
  std::unordered_map<std::string, V> map;
};

using MainConns = std::shared_ptr<LockedMap<MainConn>>;
using Sessions = std::shared_ptr<LockedMap<SessionState>>;

// Copied into the router and every handler; copies share the maps and the handle.
struct AppState {
  std::string secret;
  std::chrono::sys_time<std::chrono::nanoseconds> started_at;
  std::filesystem::path trovik_bin;
  MainConns main_conns;
  Sessions sessions;
  std::shared_ptr<AppHandle> app_handle;
};

}  // namespace trovik::server
