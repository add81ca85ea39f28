#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"

namespace trovik::shell::updater {

// Whom the updater's HTTPS requests trust: the system's certificate store, or only the
// certificates in `ca_file` when one is given.
struct HttpTrust {
  std::optional<std::filesystem::path> ca_file;
};

struct TransferRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  HttpTrust trust;
  std::string protocols = "https";  // the schemes allowed, redirects included
  // Reads the body until the server closes the connection and checks the announced
  // length afterwards, so that a malformed "Content-Length" leaves the length unknown
  // instead of failing the transfer.
  bool own_length_check = false;
};

// How a transfer ended: the whole body received with a status from 200 to 299, a status
// outside that range, or a failure of the HTTP client with its text.
struct TransferEnd {
  enum class Kind { Complete, BadStatus, Failed };
  Kind kind = Kind::Complete;
  long status = 0;
  std::string error;
};

// The value of a "Content-Length" header: an optional plus sign, then decimal digits
// only, within 64 bits; anything else is no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

// What a running transfer reports, in order: on_start once when a response with a status
// from 200 to 299 begins (with its content length), then on_piece for every piece of the
// body as the connection delivers it.
struct TransferListener {
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  std::function<void(std::string piece)> on_piece;
};

// One GET, run on the calling thread. on_piece returning false aborts the transfer.
struct BlockingListener {
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  std::function<bool(std::string piece)> on_piece;
};
TransferEnd perform_transfer(const TransferRequest& request, const BlockingListener& listener);

// One GET on the handle's pool for blocking work; the listener's calls are made on the
// awaiting coroutine, one at a time, never after this returns.
boost::asio::awaitable<TransferEnd> transfer(AppHandle& app, TransferRequest request,
                                             TransferListener listener);

}  // namespace trovik::shell::updater
