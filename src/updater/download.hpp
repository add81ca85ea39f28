#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/blocking_pool.hpp"

// Streaming HTTP GET: libcurl runs the transfer on a blocking thread and hands the
// response to a coroutine piece by piece, waiting while the coroutine is still busy with
// earlier pieces, so a body is never held whole in memory on its way.
namespace trovik::updater {

// Whom HTTPS requests trust: the system's certificate store, or only the certificates
// in `ca_file` when one is given.
struct HttpTrust {
  std::optional<std::filesystem::path> ca_file;
};

// One GET; what is left empty is the HTTP client's default.
struct DownloadRequest {
  std::string url;
  std::vector<std::string> headers = {};  // "Name: value"
  std::string user_agent = {};            // none when empty
  HttpTrust trust = {};
  // The schemes allowed, redirects included. Without a list the request itself may use
  // any scheme the client has, and redirects may go to HTTP and HTTPS only. Redirects are
  // followed, up to ten.
  std::optional<std::string> protocols = std::nullopt;
  bool http_1_1 = false;  // HTTP/1.1 instead of the version the client negotiates
  // Reads the body until the server closes the connection and checks the announced
  // length afterwards, so that a malformed "Content-Length" leaves the length unknown
  // instead of failing the transfer.
  bool own_length_check = false;
};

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

// In order: the final response, whatever its status, then chunks, then finished; failed
// ends the stream at any point (before the response it means no response arrived).
using DownloadEvent =
    std::variant<DownloadResponse, DownloadChunk, DownloadFailed, DownloadFinished>;

class Download {
 public:
  // Starts the GET on the pool; `executor` is the one of the coroutine that reads it.
  Download(BlockingPool& pool, boost::asio::any_io_executor executor, DownloadRequest request);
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

// How a GET ended: the whole body received with a status from 200 to 299, a status
// outside that range, a failure of the HTTP client with its text, or stopped by its
// reader.
struct TransferEnd {
  enum class Kind { Complete, BadStatus, Failed, Stopped };
  Kind kind = Kind::Complete;
  long status = 0;
  std::string error;
};

// Called once when a response with a status from 200 to 299 begins, with its content
// length, then with every piece of its body; false stops the transfer.
using PieceCallback =
    std::function<bool(std::string piece, std::optional<std::uint64_t> content_length)>;

// One GET to its end, read on the calling coroutine's executor; a status outside 200 to
// 299 ends it without reading the body.
boost::asio::awaitable<TransferEnd> transfer(BlockingPool& pool, DownloadRequest request,
                                             PieceCallback on_piece);

// The value of a "Content-Length" header: an optional plus sign, then decimal digits
// only, within 64 bits; anything else is no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace trovik::updater
