#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"

// Streaming HTTP GET for the command-line tool's install: libcurl runs the transfer on a
// blocking thread and hands the response to a coroutine piece by piece, waiting while the
// coroutine is still busy with earlier pieces, so the body is never held whole in memory.
namespace trovik::commands {

struct DownloadResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when the response announces none
};
struct DownloadChunk {
  std::string bytes;
};
struct DownloadFailed {
  std::string error;  // the HTTP client's text
};
struct DownloadFinished {};

// In order: a response, then chunks, then finished; failed ends the stream at any point
// (before the response it means no response arrived).
using DownloadEvent =
    std::variant<DownloadResponse, DownloadChunk, DownloadFailed, DownloadFinished>;

class Download {
 public:
  // Starts one GET with the client's default settings.
  Download(shell::AppHandle& app, std::string url);
  // Abandons the transfer: it stops at its next piece.
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  boost::asio::awaitable<DownloadEvent> next();

  // Shared with the transfer thread, which may outlive the Download.
  struct Channel;

 private:
  std::shared_ptr<Channel> channel_;
};

// "404 Not Found": the code and its standard reason phrase; the code alone when it has none.
std::string http_status_text(long status);

// The whole body of a small resource, or an error text: "HTTP {status}" for a status
// outside 200 to 299, the client's text otherwise. Bodies beyond max_bytes are refused.
struct FetchResult {
  std::optional<std::string> body;
  std::string error;
};
boost::asio::awaitable<FetchResult> fetch_small(shell::AppHandle& app, std::string url,
                                                std::size_t max_bytes);

}  // namespace trovik::commands
