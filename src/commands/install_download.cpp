#include "commands/install_download.hpp"

#include "common/http_status.hpp"
#include "updater/download.hpp"

namespace trovik::commands {

using updater::Download;
using updater::DownloadChunk;
using updater::DownloadFailed;
using updater::DownloadResponse;

std::string http_status_text(long status) {
  const auto phrase = http_status::reason_phrase(status);
  return phrase ? std::to_string(status) + " " + std::string(*phrase) : std::to_string(status);
}

boost::asio::awaitable<FetchResult> fetch_small(shell::AppHandle& app, std::string url,
                                                std::size_t max_bytes) {
  Download download(app, app.executor(), updater::DownloadRequest{.url = std::move(url)});
  std::string body;
  for (;;) {
    auto event = co_await download.next();
    if (auto* failed = std::get_if<DownloadFailed>(&event))
      co_return FetchResult{{}, failed->error};
    if (auto* response = std::get_if<DownloadResponse>(&event)) {
      if (response->status < 200 || response->status > 299) {
        co_return FetchResult{{}, "HTTP " + http_status_text(response->status)};
      }
    } else if (auto* chunk = std::get_if<DownloadChunk>(&event)) {
      if (body.size() + chunk->bytes.size() > max_bytes) {
        co_return FetchResult{{}, "response larger than " + std::to_string(max_bytes) + " bytes"};
      }
      body += chunk->bytes;
    } else {
      co_return FetchResult{std::move(body), {}};
    }
  }
}

}  // namespace trovik::commands
