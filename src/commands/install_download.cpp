#include "commands/install_download.hpp"

#include "common/curl_sockets.hpp"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>

namespace trovik::commands {

struct Download::Channel {
  // A few pieces may wait here while the coroutine writes earlier ones; beyond that the
  // transfer thread waits, which keeps memory bounded whatever the archive's size.
  static constexpr std::size_t CAPACITY = 4;
  explicit Channel(const boost::asio::any_io_executor& executor) : events(executor, CAPACITY) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DownloadEvent)>
      events;
};

namespace {

struct Transfer {
  std::shared_ptr<Download::Channel> channel;
  CURL* curl = nullptr;
  bool response_sent = false;

  // Blocks the transfer thread until the coroutine takes the event; false once the
  // coroutine has abandoned the download.
  bool send(DownloadEvent event) {
    try {
      channel->events
          .async_send(boost::system::error_code{}, std::move(event), boost::asio::use_future)
          .get();
      return true;
    } catch (...) {
      return false;
    }
  }

  bool send_response() {
    if (response_sent)
      return true;
    response_sent = true;
    DownloadResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      response.content_length = static_cast<std::uint64_t>(length);
    }
    return send(response);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    const std::size_t length = size * count;
    if (!self.send_response())
      return CURL_WRITEFUNC_ERROR;
    if (length == 0)
      return 0;
    if (!self.send(DownloadChunk{std::string(data, length)}))
      return CURL_WRITEFUNC_ERROR;
    return length;
  }
};

void run_transfer(const std::shared_ptr<Download::Channel>& channel, const std::string& url) {
  Transfer transfer{channel};
  transfer.curl = curl_easy_init();
  if (transfer.curl == nullptr) {
    transfer.send(DownloadFailed{"failed to create the HTTP client"});
    return;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(transfer.curl, CURLOPT_URL, url.c_str());
  posix::use_cloexec_sockets(transfer.curl);
  curl_easy_setopt(transfer.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(transfer.curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Release hosts commonly answer with a redirect to their storage; follow a few, as
  // HTTP clients do by default, over HTTP(S) only.
  curl_easy_setopt(transfer.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(transfer.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(transfer.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(transfer.curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(transfer.curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(transfer.curl);
  if (code != CURLE_OK) {
    transfer.send(DownloadFailed{error_buffer[0] != '\0' ? std::string(error_buffer)
                                                         : std::string(curl_easy_strerror(code))});
  } else if (transfer.send_response()) {
    transfer.send(DownloadFinished{});
  }
  curl_easy_cleanup(transfer.curl);
}

}  // namespace

Download::Download(shell::AppHandle& app, std::string url)
    : channel_(std::make_shared<Channel>(app.executor())) {
  app.spawn_blocking([channel = channel_, url = std::move(url)] { run_transfer(channel, url); });
}

Download::~Download() {
  channel_->events.close();
}

boost::asio::awaitable<DownloadEvent> Download::next() {
  auto [error, event] =
      co_await channel_->events.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error)
    co_return DownloadFailed{error.message()};
  co_return std::move(event);
}

std::string http_status_text(long status) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast also names a few codes that only some servers use; those have no standard phrase.
  const bool standard =
      reason != "<unknown-status>" && status != 444 && status != 499 && status != 599;
  return standard ? std::to_string(status) + " " + std::string(reason) : std::to_string(status);
}

boost::asio::awaitable<FetchResult> fetch_small(shell::AppHandle& app, std::string url,
                                                std::size_t max_bytes) {
  Download download(app, std::move(url));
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
