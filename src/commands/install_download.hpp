#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"

// The HTTP side of the command-line tool's install, on the updater's streaming download.
namespace trovik::commands {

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
