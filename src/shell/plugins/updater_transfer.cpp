/*
 * Downloads one URL with curl and reports the body piece by piece. perform_transfer does the work
 * on the calling thread: on_header notes the announced length, on_body passes the data on, and
 * both share one TransferState with the code that judges the outcome afterwards. transfer wraps
 * this for coroutines: a pool thread runs the blocking call and puts start, pieces and end into a
 * bounded channel, and the coroutine takes them out and calls the listener. When the coroutine
 * leaves, the channel closes, so the next hand-over fails and curl is made to stop.
 */
#include "shell/plugins/updater_transfer.hpp"

#include "common/curl_sockets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace trovik::shell::updater {
namespace {

struct StatusPhrase {
  long code;
  const char* phrase;
};

// The reason phrases of the IANA HTTP status code registry.
constexpr std::array<StatusPhrase, 61> STATUS_PHRASES{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// The size test comes first so that std::equal never reads beyond a short text. Header names
// ignore case, and the casts keep tolower defined for bytes above 127.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// curl passes header lines with their line end, so CR and LF are trimmed as well as blanks: " 42"
// followed by CR LF becomes "42".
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

// State of one blocking transfer, shared with curl's callbacks.
struct TransferState {
  CURL* curl = nullptr;
  const BlockingListener* listener = nullptr;
  bool own_length_check = false;
  std::optional<std::uint64_t> content_length;  // of the latest response's headers
  // Body bytes counted once begin_body has accepted the status; perform_transfer compares the sum
  // with content_length.
  std::uint64_t received = 0;
  bool started = false;
  bool bad_status = false;
  bool consumer_gone = false;
  long status = 0;
};

// Stays 0 when curl has no response code, which begin_body then treats as a bad status.
long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Decides, once the final response's headers are in, whether its body is wanted.
bool begin_body(TransferState& state) {
  // on_body asks for every piece and perform_transfer once more at the end; this flag keeps
  // on_start to a single call.
  if (state.started) {
    return true;
  }
  state.status = response_code(state.curl);
  // A 3xx status gets here only when curl did not follow it, for example a 304.
  if (state.status < 200 || state.status > 299) {
    state.bad_status = true;
    return false;
  }
  state.started = true;
  if (state.listener->on_start) {
    state.listener->on_start(state.content_length);
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  std::string_view line(data, size * count);
  if (iequals_prefix(line, "HTTP/")) {
    // A new response (after a redirect or an interim one): its length is its own.
    state.content_length.reset();
  } else if (iequals_prefix(line, "content-length:")) {
    // The prefix is 15 characters long. A malformed value leaves the length unknown and the
    // transfer goes on.
    state.content_length = parse_content_length(trim_ows(line.substr(15)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  std::size_t length = size * count;
  if (!begin_body(state)) {
    // A count other than the one delivered makes curl stop with a write error; bad_status tells
    // perform_transfer the real cause.
    return 0;
  }
  state.received += length;
  if (!state.listener->on_piece(std::string(data, length))) {
    state.consumer_gone = true;
    return 0;
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Transfers can run on several pool threads at once, so the first one initialises curl while the
// others wait for it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // from_chars takes no plus sign, so one is removed by hand: "+42" gives 42, while "+", "-1" and
  // "++5" give no length.
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
  }
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Digits alone can still overflow: 18446744073709551615 is the largest value accepted, and one
  // more is out of range and gives no length.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return length;
}

std::string status_text(long status) {
  auto it = std::find_if(STATUS_PHRASES.begin(), STATUS_PHRASES.end(),
                         [status](const StatusPhrase& p) { return p.code == status; });
  return std::to_string(status) + " " +
         (it == STATUS_PHRASES.end() ? "<unknown status code>" : it->phrase);
}

// Uses a fresh curl handle for each call. The order of the checks after the transfer matters: a
// rejected status first, then curl's own error, then a response without a body, and last a body
// that is too short.
TransferEnd perform_transfer(const TransferRequest& request, const BlockingListener& listener) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    return {TransferEnd::Kind::Failed, 0, "failed to initialise the HTTP client"};
  }
  TransferState state;
  state.curl = curl.get();
  state.listener = &listener;
  state.own_length_check = request.own_length_check;

  curl_slist* raw_headers = nullptr;
  // curl_slist_append copies the text and returns the head of the list, which has to be kept after
  // each call.
  for (const auto& header : request.headers) {
    raw_headers = curl_slist_append(raw_headers, header.c_str());
  }
  if (request.own_length_check) {
    // curl no longer frames the body by its length, so the connection's end must.
    raw_headers = curl_slist_append(raw_headers, "Connection: close");
  }
  // curl stores only the pointer to this list, so it has to live until curl_easy_perform has
  // returned.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  posix::use_cloexec_sockets(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Signals are process-wide, so curl must not use them for timeouts while it runs on one of
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  // curl keeps a separate list for redirects; without this line an https request could be led on
  // to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  // The "Connection: close" header added above belongs to HTTP/1.1 and has no meaning in HTTP/2.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  if (request.own_length_check) {
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  }
  std::string ca_file;
  if (request.trust.ca_file) {
    ca_file = request.trust.ca_file->string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    // Drops curl's default certificate directory, which could otherwise be trusted besides
    // ca_file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  CURLcode code = curl_easy_perform(c);
  // Checked before the curl code, because refusing the body in on_body also yields a write error:
  // a 404 with a body must end as BadStatus 404, not as Failed.
  if (state.bad_status) {
    return {TransferEnd::Kind::BadStatus, state.status, {}};
  }
  if (code != CURLE_OK) {
    // The buffer has the more specific text, but curl may leave it empty, so the general text for
    // the code is the fallback.
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return {TransferEnd::Kind::Failed, 0, std::move(text)};
  }
  // on_body never ran, so the status check and on_start happen here: a 204 ends as Complete, a 404
  // with an empty body as BadStatus.
  if (!begin_body(state)) {  // a response without a body
    return {TransferEnd::Kind::BadStatus, state.status, {}};
  }
  // With curl's length check off, a cut connection looks like a normal end. If 1000 bytes were
  // announced and 400 came, this reports 600 bytes remaining; an unknown length skips the test.
  if (state.own_length_check && state.content_length && state.received < *state.content_length) {
    return {TransferEnd::Kind::Failed, 0,
            "transfer closed with " + std::to_string(*state.content_length - state.received) +
                " bytes remaining to read"};
  }
  return {TransferEnd::Kind::Complete, state.status, {}};
}

namespace {

// What the blocking transfer hands to the awaiting coroutine.
struct TransferMessage {
  // Start fills content_length, Piece fills piece and End fills end; the other fields keep their
  // defaults.
  enum class Kind { Start, Piece, End } kind;
  std::optional<std::uint64_t> content_length;
  std::string piece;
  TransferEnd end;
};

using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TransferMessage)>;

// Waits while the channel is full; false once the coroutine has gone.
bool hand_over(Channel& channel, TransferMessage message) {
  // use_future makes the send a blocking wait, so a slow coroutine slows curl down instead of
  // letting pieces pile up beyond the channel's 64. A send on a closed channel fails, and get()
  // throws that error.
  try {
    channel.async_send(boost::system::error_code{}, std::move(message), boost::asio::use_future)
        .get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

boost::asio::awaitable<TransferEnd> transfer(AppHandle& app, TransferRequest request,
                                             TransferListener listener) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Shared with the pool thread, which may still be inside perform_transfer after this coroutine
  // has ended.
  auto channel = std::make_shared<Channel>(executor, 64);
  // Closing on every way out releases a transfer thread that waits to hand over a piece.
  struct CloseOnExit {
    std::shared_ptr<Channel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{channel};

  app.spawn_blocking([channel, request = std::move(request)] {
    // The lambdas may capture by reference because perform_transfer calls them only while this
    // job's frame is alive.
    BlockingListener blocking{
        [&](std::optional<std::uint64_t> length) {
          // The result is dropped here; if the coroutine has gone, handing over the next piece
          // finds out and stops curl.
          hand_over(*channel, {TransferMessage::Kind::Start, length, {}, {}});
        },
        [&](std::string piece) {
          return hand_over(*channel, {TransferMessage::Kind::Piece, {}, std::move(piece), {}});
        }};
    TransferEnd end = perform_transfer(request, blocking);
    hand_over(*channel, {TransferMessage::Kind::End, {}, {}, std::move(end)});
  });

  for (;;) {
    // as_tuple returns the error as a value, so a closed or cancelled channel becomes a Failed end
    // instead of an exception.
    auto [ec, message] =
        co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      co_return TransferEnd{TransferEnd::Kind::Failed, 0, "the download was interrupted"};
    }
    switch (message.kind) {
      case TransferMessage::Kind::Start:
        if (listener.on_start) {
          listener.on_start(message.content_length);
        }
        break;
      case TransferMessage::Kind::Piece:
        if (listener.on_piece) {
          listener.on_piece(std::move(message.piece));
        }
        break;
      case TransferMessage::Kind::End:
        // End is sent last and the channel keeps its order, so the listener has had every piece by
        // now.
        co_return std::move(message.end);
    }
  }
}

}  // namespace trovik::shell::updater
