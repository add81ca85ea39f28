/*
 * Runs a GET with libcurl on a pool thread and passes its progress as events through a bounded
 * channel to a coroutine. Curl's callbacks turn headers and body pieces into events, and each send
 * waits for room in the channel, so a slow reader slows the transfer down. The channel is owned
 * jointly by both sides; destroying the Download closes it, and the next failed send tells the
 * thread to give up. The transfer coroutine wraps this event stream into a single result for
 * callers that only want the pieces.
 */
#include "updater/download.hpp"

#include "common/curl_sockets.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace trovik::updater {

// The sender runs on a pool thread and the receiver on the coroutine's executor, so the channel
// must be the concurrent kind, which does its own locking.
struct Download::Channel {
  // A few pieces may wait here while the coroutine deals with earlier ones; beyond that
  // the transfer thread waits, which keeps memory bounded whatever the body's size.
  static constexpr std::size_t CAPACITY = 4;
  explicit Channel(const boost::asio::any_io_executor& executor) : events(executor, CAPACITY) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DownloadEvent)>
      events;
};

namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // tolower is undefined for negative values other than EOF, and char may be signed,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Curl passes header lines with their line ending, so CR and LF are stripped along with blanks;
// otherwise the digits check in parse_content_length would refuse the value.
std::string_view trim_ows(std::string_view s) {
  auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ows(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_ows(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// One transfer on its blocking thread, shared with curl's callbacks.
struct Transfer {
  std::shared_ptr<Download::Channel> channel;
  CURL* curl = nullptr;
  std::optional<std::uint64_t> content_length = std::nullopt;  // of the latest response's headers
  std::uint64_t received = 0;
  bool response_sent = false;

  // Blocks the transfer thread until the coroutine takes the event; false once the
  // coroutine has abandoned the download.
  bool send(DownloadEvent event) {
    // The future makes the asynchronous send block this thread. Sending on a closed channel
    // completes with an error, which get() throws; the catch turns that into false, so no
    // exception passes through curl's C code.
    try {
      channel->events
          .async_send(boost::system::error_code{}, std::move(event), boost::asio::use_future)
          .get();
      return true;
    } catch (...) {
      return false;
    }
  }

  // Once the final response's headers are in: its status and length.
  bool send_response() {
    if (response_sent) {
      return true;
    }
    response_sent = true;
    DownloadResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.content_length = content_length;
    return send(response);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    // Without the reset, a redirect announcing 154 bytes would lend that length to a final
    // response that announces none.
    if (iequals_prefix(line, "HTTP/")) {
      // A new response (after a redirect or an interim one): its length is its own.
      self.content_length.reset();
    } else if (iequals_prefix(line, "content-length:")) {
      self.content_length = parse_content_length(trim_ows(line.substr(15)));
    }
    // Curl aborts the transfer when a header callback returns anything but the full size, so lines
    // of no interest are acknowledged too.
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    const std::size_t length = size * count;
    if (!self.send_response()) {
      // This makes curl_easy_perform return an error. run_transfer then tries to send a failure as
      // well, which the closed channel refuses.
      return CURL_WRITEFUNC_ERROR;
    }
    // An empty piece still announces the response above, but yields no chunk event.
    if (length == 0) {
      return 0;
    }
    self.received += length;
    if (!self.send(DownloadChunk{std::string(data, length)})) {
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void run_transfer(const std::shared_ptr<Download::Channel>& channel,
                  const DownloadRequest& request) {
  posix::ensure_curl_global();
  Transfer transfer{.channel = channel};
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    transfer.send(DownloadFailed{"failed to create the HTTP client"});
    return;
  }
  transfer.curl = curl.get();

  curl_slist* raw_headers = nullptr;
  for (const auto& header : request.headers) {
    raw_headers = curl_slist_append(raw_headers, header.c_str());
  }
  if (request.own_length_check) {
    // curl no longer frames the body by its length, so the connection's end must.
    raw_headers = curl_slist_append(raw_headers, "Connection: close");
  }
  // Curl stores only the pointer to this list, so the list has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  posix::use_cloexec_sockets(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Curl must not use signals for its timeouts here, because signal handling is shared by the
  // whole process and this runs on a pool thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Release hosts commonly answer with a redirect to their storage; follow a few, as
  // HTTP clients do by default.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (request.protocols) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols->c_str());
  }
  const std::string redirect_protocols = request.protocols.value_or("http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols.c_str());
  if (request.http_1_1) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  }
  if (!request.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Curl then ignores the announced length, but still passes the header line to on_header, which
  // is where the check after the transfer gets its number.
  if (request.own_length_check) {
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  }
  std::string ca_file;
  if (request.trust.ca_file) {
    ca_file = request.trust.ca_file->string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    // Clearing the directory of system certificates leaves the given file as the only source of
    // trust.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  // Blocks until the transfer ends; on_header and on_body run inside this call, on this same
  // thread, so Transfer's fields need no lock.
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    transfer.send(DownloadFailed{posix::curl_failure_text(code, error_buffer)});
    return;
  }
  // A response without a body is announced only now, at its end.
  if (!transfer.send_response()) {
    return;
  }
  // If 1000 bytes were announced and 600 arrived, the reader gets a failure with 400 bytes
  // remaining instead of a finished event. An unknown length skips the check.
  if (request.own_length_check && transfer.content_length &&
      transfer.received < *transfer.content_length) {
    transfer.send(DownloadFailed{"transfer closed with " +
                                 std::to_string(*transfer.content_length - transfer.received) +
                                 " bytes remaining to read"});
    return;
  }
  transfer.send(DownloadFinished{});
}

}  // namespace

boost::asio::awaitable<TransferEnd> transfer(BlockingPool& pool, DownloadRequest request,
                                             PieceCallback on_piece) {
  // The Download lives in this coroutine's frame, so each co_return below destroys it and closes
  // the channel. That is what stops the thread after a bad status or when on_piece returns false.
  Download download(pool, co_await boost::asio::this_coro::executor, std::move(request));
  std::optional<std::uint64_t> content_length;
  for (;;) {
    auto event = co_await download.next();
    if (auto* failed = std::get_if<DownloadFailed>(&event)) {
      co_return TransferEnd{TransferEnd::Kind::Failed, 0, std::move(failed->error)};
    }
    if (auto* response = std::get_if<DownloadResponse>(&event)) {
      if (response->status < 200 || response->status > 299) {
        co_return TransferEnd{TransferEnd::Kind::BadStatus, response->status, {}};
      }
      // Kept from the response event so that it can accompany each chunk. A response without a
      // body completes without a call to on_piece.
      content_length = response->content_length;
    } else if (auto* chunk = std::get_if<DownloadChunk>(&event)) {
      if (!on_piece(std::move(chunk->bytes), content_length)) {
        co_return TransferEnd{TransferEnd::Kind::Stopped, 0, {}};
      }
    } else {
      co_return TransferEnd{};
    }
  }
}

// from_chars accepts no plus sign, so one is removed first: "+42" gives 42, while "+", "++5", "4
// 2" and an empty value give nothing. 18446744073709551616, one more than 64 bits hold, is refused
// as out of range.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
  }
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return length;
}

Download::Download(BlockingPool& pool, boost::asio::any_io_executor executor,
                   DownloadRequest request)
    : channel_(std::make_shared<Channel>(executor)) {
  // The closure holds its own reference to the channel and owns the request, and does not capture
  // this, so it stays valid when the Download is destroyed first.
  pool.spawn_blocking(
      [channel = channel_, request = std::move(request)] { run_transfer(channel, request); });
}

// Sends made after this fail, which is how the transfer thread learns that nobody is reading.
Download::~Download() {
  channel_->events.close();
}

boost::asio::awaitable<DownloadEvent> Download::next() {
  // as_tuple delivers a channel error as a value instead of an exception, so the reader sees it as
  // an ordinary DownloadFailed.
  auto [error, event] =
      co_await channel_->events.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) {
    co_return DownloadFailed{error.message()};
  }
  co_return std::move(event);
}

}  // namespace trovik::updater
