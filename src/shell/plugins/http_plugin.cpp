/*
 * Carries out HTTP requests for the page with libcurl, in three commands joined by a request id.
 * `fetch` checks the arguments and the scope and registers a Transfer. `fetch_send` runs it once
 * on a blocking worker, where on_header answers with the response head and on_body passes on the
 * body. `fetch_read_body`, called repeatedly, takes the body until it gets the end or an error.
 * Worker and reads meet in the Transfer under its mutex. `start` has to come before the first
 * send, because it sets up the cookie store without a lock.
 */
#include "shell/plugins/http_plugin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <glib.h>

#include "common/curl_sockets.hpp"
#include "common/text.hpp"
#include "shell/plugins/header_pairs.hpp"

namespace trovik::shell {
namespace {

// A response body waits in memory up to this size for the page to read it; beyond it the
// transfer pauses until the page catches up.
constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;
// Counts redirects, not requests: up to 21 requests can go out for one send.
constexpr int kMaxRedirects = 20;

struct RequestSpec {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

std::string base64_encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string base64_decode(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return out;
}

// Compares ASCII letters without regard to case or locale. The sizes are compared first, and the
// length bounds the comparison because a string_view need not end in NUL.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first match when a header name occurs more than once.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Reads the arguments of `fetch`; an error text for the page otherwise.
std::variant<RequestSpec, std::string> read_request(const nlohmann::json& args) {
  const auto bad = [](const std::string& key, const std::string& reason) {
    return invalid_args_text("fetch", key, reason);
  };
  RequestSpec spec;
  const auto method = args.find("method");
  spec.method = method == args.end() || method->is_null() ? "GET" : "";
  // An absent or null method has become GET above; this branch checks a given one. The iterator is
  // dereferenced only here, where it is known to point at a value.
  if (spec.method.empty()) {
    if (!method->is_string() || !text::is_http_token(method->get<std::string>())) {
      return bad("method", "expected an HTTP method name");
    }
    spec.method = method->get<std::string>();
  }
  const auto url = args.find("url");
  if (url == args.end() || !url->is_string()) {
    return bad("url", "expected a URL text");
  }
  spec.url = url->get<std::string>();
  auto headers = read_header_pairs(args);
  if (!headers) {
    return bad("headers", HEADER_PAIRS_EXPECTED);
  }
  spec.headers = std::move(*headers);
  const auto data = args.find("data");
  if (data != args.end() && !data->is_null()) {
    if (!data->is_string()) {
      return bad("data", "expected base64 text");
    }
    spec.body = base64_decode(data->get<std::string>());
  }
  return spec;
}

// The range is checked on the JSON number before the conversion, which would otherwise wrap:
// 4294967296 would turn into 0 and could name another request.
std::optional<std::uint32_t> read_rid(const nlohmann::json& args) {
  const auto rid = args.find("rid");
  if (rid == args.end() || !rid->is_number_integer() || *rid < 0 || *rid > UINT32_MAX) {
    return std::nullopt;
  }
  return rid->get<std::uint32_t>();
}

std::string no_request_text(std::uint32_t rid) {
  return "no request with id " + std::to_string(rid);
}

// Setting a second URL on the same handle resolves it against the first: base path "/a/b" with
// location "c" gives "/a/c". An absolute location replaces the base.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  std::optional<std::string> result;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    result = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return result;
}

}  // namespace

struct HttpPlugin::State {
  // One request, from `fetch` until the page has read the end of its body.
  struct Transfer {
    RequestSpec request;
    manifest::UrlScope scope;
    // Guards the fields from `sent` down. `request` and `scope` are filled in before the Transfer
    // enters the map and are not changed afterwards, so the worker reads them without the lock.
    std::mutex mutex;
    // Signalled when a read has emptied `chunks`; on_body waits on it while the buffer is full.
    std::condition_variable space;
    bool sent = false;
    std::deque<std::string> chunks;
    // The sum of the sizes in `chunks`; the two change together under the mutex.
    std::size_t buffered = 0;
    bool finished = false;
    std::optional<std::string> error;
    // Set only while `chunks` is empty and the transfer has not finished, so a waiting read never
    // coexists with queued data.
    std::shared_ptr<InvokeResponder> reader;  // a fetch_read_body waiting for data
  };

  // One response on the way: the head as the header lines come in.
  struct Exchange {
    std::uint32_t rid = 0;
    std::shared_ptr<Transfer> transfer;
    // Points at the copy in `run`, whose URL moves with each redirect, and not at the Transfer's
    // request.
    const RequestSpec* request = nullptr;
    std::shared_ptr<InvokeResponder>* head_responder = nullptr;  // reset once answered
    long status = 0;
    std::string status_text;
    HeaderList headers;
    // Turns true at the blank line that ends a head meant for the page; on_body drops what arrives
    // before that.
    bool in_body = false;
    std::optional<std::string> redirect;  // a redirect to follow: its body is dropped
  };

  State() { posix::ensure_curl_global(); }
  ~State() {
    // A running worker holds a shared_ptr to this State, so no transfer can still be using the
    // share here.
    if (share != nullptr) {
      curl_share_cleanup(share);
    }
  }

  // Returns a shared owner, so a Transfer stays alive for its user even when `forget` removes it
  // at the same time.
  std::shared_ptr<Transfer> find(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    const auto it = transfers.find(rid);
    return it == transfers.end() ? nullptr : it->second;
  }
  void forget(std::uint32_t rid) {
    std::lock_guard lock(mutex);
    transfers.erase(rid);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  void run(std::uint32_t rid, std::shared_ptr<Transfer> transfer,
           std::shared_ptr<InvokeResponder> head_responder);
  std::optional<std::string> load_jar(const std::filesystem::path& path);

  // Guards `next_rid` and `transfers`. No path holds it together with a Transfer's mutex, which
  // rules out a deadlock between the two.
  std::mutex mutex;
  std::uint32_t next_rid = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Transfer>> transfers;
  std::optional<std::filesystem::path> jar;
  CURLSH* share = nullptr;
  // One mutex for each kind of data that libcurl can share, indexed by the kind itself.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
};

// Called by libcurl once per header line. It gathers the head in the Exchange and, at the blank
// line, decides between following a redirect and answering `fetch_send`. Returning a size other
// than the one received would abort the transfer, so each path returns the full size.
size_t HttpPlugin::State::on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim response, or the next hop, starts over.
    ex.headers.clear();
    ex.status_text.clear();
    ex.status = 0;
    // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". "HTTP/2 200" has no second space, so the
    // status is read to the end of the line and the text stays empty.
    const auto first = line.find(' ');
    if (first != std::string_view::npos) {
      const auto rest = line.substr(first + 1);
      const auto second = rest.find(' ');
      ex.status = std::strtol(std::string(rest.substr(0, second)).c_str(), nullptr, 10);
      if (second != std::string_view::npos) {
        ex.status_text = std::string(text::trim(rest.substr(second + 1)));
      }
    }
    return size * count;
  }
  if (!line.empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      ex.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(text::trim(line.substr(colon + 1))));
    }
    return size * count;
  }
  // The blank line: the head of this response is complete.
  if (ex.status >= 100 && ex.status < 200) {
    return size * count;
  }
  if (ex.status == 301 || ex.status == 302 || ex.status == 303 || ex.status == 307 ||
      ex.status == 308) {
    // A redirect status without a Location, or with one that does not resolve, falls through and
    // reaches the page as an ordinary response.
    if (const auto location = find_header(ex.headers, "location")) {
      ex.redirect = resolve_location(ex.request->url, *location);
      if (ex.redirect) {
        return size * count;
      }
    }
  }
  ex.in_body = true;
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [key, value] : ex.headers) {
    headers.push_back({key, value});
  }
  // Taking the responder out leaves null behind, so the head is answered at most once, and `run`
  // can tell from it whether an answer was given.
  if (auto responder = std::exchange(*ex.head_responder, nullptr)) {
    responder->resolve({{"status", ex.status},
                        {"statusText", ex.status_text},
                        {"headers", headers},
                        {"url", ex.request->url},
                        {"rid", ex.rid}});
  }
  return size * count;
}

// Passes body bytes to a read that is already waiting, or queues them. When the queue is full it
// blocks inside the callback, which holds up the whole transfer on this worker thread.
size_t HttpPlugin::State::on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  if (ex.redirect || !ex.in_body) {
    return total;
  }
  auto& t = *ex.transfer;
  std::shared_ptr<InvokeResponder> reader;
  {
    std::unique_lock lock(t.mutex);
    if (t.reader && t.chunks.empty()) {
      reader = std::exchange(t.reader, nullptr);
    } else {
      t.chunks.emplace_back(data, total);
      t.buffered += total;
      // The piece is queued before the wait, so the buffer can pass the limit by one piece:
      // 1,040,000 bytes plus 16,384 make 1,056,384, above 1,048,576, and the worker sleeps until a
      // read sets the count back to 0.
      t.space.wait(lock, [&] { return t.buffered < kMaxBuffered; });
    }
  }
  // Answered after the lock is released, so the responder's code does not run under the Transfer's
  // mutex.
  if (reader) {
    reader->resolve({{"data", base64_encode({data, total})}, {"end", false}});
  }
  return total;
}

// Performs the request and its redirects on a worker thread, then settles what is still open: the
// head when none was delivered, otherwise the end of the body. A failure thus goes to `fetch_send`
// before the head is answered and to `fetch_read_body` after it.
void HttpPlugin::State::run(std::uint32_t rid, std::shared_ptr<Transfer> transfer,
                            std::shared_ptr<InvokeResponder> head_responder) {
  // A copy, because following a redirect rewrites the URL and sometimes the method, headers and
  // body.
  RequestSpec request = transfer->request;
  std::optional<std::string> failure;
  // One pass per request. libcurl is not told to follow redirects itself, so each target comes
  // back to this loop and can be checked before anything is sent to it.
  for (int hop = 0;; ++hop) {
    Exchange ex;
    ex.rid = rid;
    ex.transfer = transfer;
    ex.request = &request;
    ex.head_responder = &head_responder;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    // libcurl takes "Name;" as a header with an empty value, while "Name:" with nothing after it
    // would remove the header.
    for (const auto& [key, value] : request.headers) {
      headers =
          curl_slist_append(headers, (value.empty() ? key + ";" : key + ": " + value).c_str());
    }
    // libcurl's own additions that a browser would not make.
    headers = curl_slist_append(headers, "Expect:");
    if (request.body && !find_header(request.headers, "content-type")) {
      headers = curl_slist_append(headers, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    posix::use_cloexec_sockets(easy);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    if (share != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SHARE, share);
    }
    if (jar) {
      // The whole shared store is written to the jar when the handle is cleaned up.
      curl_easy_setopt(easy, CURLOPT_COOKIEJAR, jar->c_str());
    }
    // A HEAD response announces a body that never comes; NOBODY tells libcurl not to wait for it,
    // which a custom method name alone would not do.
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.body || request.method == "POST") {
      // libcurl reads the body during the transfer: it must outlive this block.
      const char* data = request.body ? request.body->data() : "";
      const auto size = request.body ? request.body->size() : 0;
      // The size is given explicitly because the body is binary and may contain NUL bytes, where
      // libcurl would otherwise stop measuring.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
      // POSTFIELDS makes the request a POST, so another method with a body, such as PUT, needs its
      // name put back.
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      failure = posix::curl_failure_text(code, error_buffer.data());
    }
    // The handle goes first, since it still refers to the header list and the error buffer.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (failure || !ex.redirect) {
      break;
    }
    // A redirect is a new request, held to the same scope as the first.
    if (hop + 1 > kMaxRedirects) {
      failure = curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
      break;
    }
    if (!manifest::http_scope_allows(transfer->scope, *ex.redirect)) {
      failure = manifest::http_scope_refusal_text(*ex.redirect);
      break;
    }
    request.url = *ex.redirect;
    // A 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
    // answered with 302 is therefore repeated as PUT with its body, and 307 and 308 keep the
    // method in each case.
    const bool to_get = ex.status == 303
                            ? request.method != "HEAD"
                            : (ex.status == 301 || ex.status == 302) && request.method == "POST";
    if (to_get) {
      request.method = "GET";
      request.body.reset();
      // These headers describe the body that was just dropped.
      std::erase_if(request.headers, [](const auto& header) {
        return iequals(header.first, "content-type") || iequals(header.first, "content-length") ||
               iequals(header.first, "content-encoding") ||
               iequals(header.first, "content-language") ||
               iequals(header.first, "content-location");
      });
    }
  }
  if (head_responder) {
    // No response head reached the page: the request itself failed.
    forget(rid);
    head_responder->reject(failure.value_or("no response"));
    return;
  }
  std::shared_ptr<InvokeResponder> reader;
  {
    // `finished` and `error` are set under the same lock that a read holds while it checks them,
    // so a read either sees the end or has left its responder here.
    std::lock_guard lock(transfer->mutex);
    transfer->finished = true;
    transfer->error = failure;
    if (transfer->reader && transfer->chunks.empty()) {
      reader = std::exchange(transfer->reader, nullptr);
    }
  }
  // A waiting read learns of the end now, and the entry can go. With none waiting, the entry stays
  // so that a later `fetch_read_body` can drain the queue, see the end and remove it.
  if (reader) {
    forget(rid);
    if (failure) {
      reader->reject(*failure);
    } else {
      reader->resolve({{"data", ""}, {"end", true}});
    }
  }
}

// Creates the cookie store that the transfers share and fills it from the file. It runs before the
// first worker starts, since `run` reads `share` and `jar` without a lock.
std::optional<std::string> HttpPlugin::State::load_jar(const std::filesystem::path& path) {
  share = curl_share_init();
  const auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->share_locks[data].lock();
  };
  const auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->share_locks[data].unlock();
  };
  // libcurl calls these from whichever worker touches the cookies. The plus sign turns each
  // captureless lambda into the plain function pointer that a variadic C call needs.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, path.c_str());
  // RELOAD reads the cookie file at once, with no transfer needed; the cookies land in the share
  // and outlast this handle.
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "RELOAD");
  curl_easy_cleanup(easy);
  jar = path;
  return std::nullopt;
}

HttpPlugin::HttpPlugin() : state_(std::make_shared<State>()) {}
HttpPlugin::~HttpPlugin() = default;

std::optional<std::string> HttpPlugin::start(std::shared_ptr<AppHandle> app) {
  const auto dir = app->app_cache_dir();
  if (!dir) {
    return "no app cache dir";
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    return text::os_error_text(ec.value());
  }
  const auto path = *dir / ".cookies";
  // Cookies are credentials: the jar is the user's alone. A jar that cannot be opened
  // only costs the cookies of earlier runs, so it does not stop the program.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  return state_->load_jar(path);
}

bool HttpPlugin::invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
                        const manifest::UrlScope& scope) {
  auto& state = *state_;
  if (command == "fetch") {
    auto read = read_request(call.args);
    if (auto* error = std::get_if<std::string>(&read)) {
      call.responder->reject(*error);
      return true;
    }
    auto& spec = std::get<RequestSpec>(read);
    if (!manifest::http_scope_allows(scope, spec.url)) {
      call.responder->reject(manifest::http_scope_refusal_text(spec.url));
      return true;
    }
    auto transfer = std::make_shared<State::Transfer>();
    transfer->request = std::move(spec);
    // The scope travels with the request, because redirects are checked against it later on the
    // worker.
    transfer->scope = scope;
    std::uint32_t rid = 0;
    {
      std::lock_guard lock(state.mutex);
      rid = state.next_rid++;
      state.transfers.emplace(rid, transfer);
    }
    // Nothing has been sent yet: the page gets the id and starts the request with `fetch_send`.
    call.responder->resolve(rid);
    return true;
  }
  if (command != "fetch_send" && command != "fetch_read_body") {
    return false;
  }
  const auto rid = read_rid(call.args);
  if (!rid) {
    call.responder->reject(invalid_args_text(std::string(command), "rid", "expected a request id"));
    return true;
  }
  auto transfer = state.find(*rid);
  if (!transfer) {
    call.responder->reject(no_request_text(*rid));
    return true;
  }
  if (command == "fetch_send") {
    {
      std::lock_guard lock(transfer->mutex);
      // Test and set happen under one lock, so two sends of the same id cannot both start a
      // worker.
      if (transfer->sent) {
        call.responder->reject("request " + std::to_string(*rid) + " was already sent");
        return true;
      }
      transfer->sent = true;
    }
    // The captured shared pointers keep the State and the Transfer alive until the worker is done,
    // even if the plugin is destroyed first.
    app->spawn_blocking([state = state_, rid = *rid, transfer, responder = call.responder] {
      state->run(rid, transfer, responder);
    });
    return true;
  }
  // fetch_read_body
  std::unique_lock lock(transfer->mutex);
  if (!transfer->sent) {
    lock.unlock();
    call.responder->reject("request " + std::to_string(*rid) + " was not sent");
    return true;
  }
  // `reader` has room for one responder; a second read would overwrite the first and leave it
  // unanswered.
  if (transfer->reader) {
    lock.unlock();
    call.responder->reject("a read of request " + std::to_string(*rid) + " is already waiting");
    return true;
  }
  // Queued data is looked at before `finished`, so the page receives what has arrived before it
  // hears of the end or an error. One read takes the whole queue: three pieces of 16,384 bytes
  // come back as one of 49,152.
  if (!transfer->chunks.empty()) {
    std::string data;
    data.reserve(transfer->buffered);
    for (const auto& chunk : transfer->chunks) {
      data += chunk;
    }
    transfer->chunks.clear();
    transfer->buffered = 0;
    transfer->space.notify_all();
    lock.unlock();
    call.responder->resolve({{"data", base64_encode(data)}, {"end", false}});
    return true;
  }
  if (transfer->finished) {
    const auto error = transfer->error;
    lock.unlock();
    // The end is reported once; a further read of this id finds no request.
    state.forget(*rid);
    if (error) {
      call.responder->reject(*error);
    } else {
      call.responder->resolve({{"data", ""}, {"end", true}});
    }
    return true;
  }
  // Neither data nor end yet: the responder stays here until on_body or the end of `run` answers
  // it. The lock has been held since the checks above, so neither can slip in between.
  transfer->reader = call.responder;
  return true;
}

}  // namespace trovik::shell
