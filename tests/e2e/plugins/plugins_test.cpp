// The shell's plugins from a dashboard page in the main window of the real program:
// the HTTP client and its scope and cookie jar, the opener and its link hand-over,
// the WebSocket client, the OAuth listener and the process exit.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/harness.hpp"

namespace trovik::e2e {
namespace {

// Runs the real program against a page served on loopback and checks what each plugin lets that
// page do. The fixture prepares a temporary home with a link handler that logs URLs, plus three
// local servers: one for the page, one that sets a cookie and one that only counts connections.
// The page script exercises the plugins in order and posts its results as reports, each tagged
// with a phase. The test waits for those phases and compares them with side effects seen from
// outside: the connection count, the cookie jar, the log of opened URLs and the exit code.
constexpr std::uint16_t DASHBOARD_PORT = TROVIK_E2E_DASHBOARD_PORT;
// Not a candidate port of the local server: the page's HTTP client may not reach it.
constexpr std::uint16_t OUTSIDE_PORT = 51055;

// The main socket comes first because its message carries the clientId that the session request
// needs. Refused calls go through attempt(), which turns a rejection into text, so a refusal
// becomes data and does not end the run. In the WebSocket part the first message triggers
// disconnect() and the Close message settles the promise, giving ["opened", "Close"]. click() can
// return lastClick at once because dispatchEvent runs the listeners synchronously. The OAuth
// listener is registered before the plugin is started, so the event cannot arrive unheard.
constexpr const char* DASHBOARD_PAGE = R"JS(<!doctype html>
<html><head><meta charset="utf-8"><title>plugins dashboard</title></head><body><script>
function report(o) { return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
async function attempt(promise) {
  try { await promise; return 'resolved'; } catch (e) { return String(e); }
}
function openMain() {
  return new Promise(function (resolve, reject) {
    var ws = new WebSocket(window.__DESKTOP_WS_URL__ + '/ws', [window.__DESKTOP_WS_SECRET__]);
    ws.onmessage = function (m) { resolve(JSON.parse(m.data)); };
    ws.onerror = function () { reject('main socket failed'); };
  });
}
var lastClick = null;
window.addEventListener('click', function (e) {
  // After the opener's own listener: what it did, then keep the page where it is.
  lastClick = e.defaultPrevented;
  e.preventDefault();
});
function click(href, target, init, pageCancels) {
  var a = document.createElement('a');
  if (href !== null) a.href = href;
  if (target) a.target = target;
  a.textContent = 'link';
  if (pageCancels) a.addEventListener('click', function (e) { e.preventDefault(); });
  document.body.appendChild(a);
  lastClick = null;
  var options = Object.assign({bubbles: true, cancelable: true, button: 0}, init);
  a.dispatchEvent(new MouseEvent('click', options));
  a.remove();
  return pageCancels ? 'cancelled-by-page' : lastClick;
}
async function run() {
  var api = window.__DESKTOP__;
  var r = {phase: 'plugins'};
  r.families = ['http', 'opener', 'process', 'websocket'].map(function (f) { return typeof api[f]; });

  var server = window.__DESKTOP_WS_URL__.replace('ws://', 'http://');
  var opened = await openMain();
  var session = await api.http.fetch(server + '/session', {method: 'POST',
      headers: {'authorization': window.__DESKTOP_WS_SECRET__, 'content-type': 'application/json'},
      body: JSON.stringify({clientId: opened.data.clientId})});
  r.session = {status: session.status, body: await session.json()};
  var unauthorized = await api.http.fetch(server + '/session', {method: 'POST', body: '{}'});
  r.unauthorized = unauthorized.status;

  r.refused = {};
  for (var url of ['http://localhost:@OUTSIDE@/', 'https://localhost:@OUTSIDE@/',
                   'http://127.0.0.1:@OUTSIDE@/']) {
    r.refused[url] = await attempt(api.http.fetch(url));
  }
  var cookie = await api.http.fetch('http://localhost:@COOKIE@/cookie');
  r.cookie = await cookie.text();

  var ws = await api.websocket.connect(window.__DESKTOP_WS_URL__ + '/ws',
      {headers: {'Sec-WebSocket-Protocol': window.__DESKTOP_WS_SECRET__}});
  var messages = [];
  var closed = new Promise(function (resolve) {
    ws.addListener(function (m) {
      messages.push(m.type === 'Text' ? JSON.parse(m.data).key : m.type);
      if (messages.length === 1) ws.disconnect();
      if (m.type === 'Close') resolve();
    });
  });
  await closed;
  r.websocket = messages;

  r.opener = {
    file: await attempt(api.opener.openUrl('file:///etc/passwd')),
    ftp: await attempt(api.opener.openUrl('ftp://example.com/x')),
    program: await attempt(api.opener.openUrl('https://example.com/', 'firefox')),
    https: await attempt(api.opener.openUrl('https://example.com/direct')),
  };

  r.clicks = {
    blank: click('https://example.com/blank', '_blank', {}),
    ctrl: click('http://example.com/ctrl', '', {ctrlKey: true}),
    mailto: click('mailto:someone@example.com', '_blank', {}),
    tel: click('tel:+4912345', '', {shiftKey: true}),
    plain: click('https://example.com/plain', '', {}),
    middle: click('https://example.com/middle', '_blank', {button: 1}),
    alt: click('https://example.com/alt', '', {ctrlKey: true, altKey: true}),
    meta: click('https://example.com/meta', '_blank', {metaKey: true}),
    ftp: click('ftp://example.com/', '_blank', {}),
    nohref: click(null, '_blank', {}),
    cancelled: click('https://example.com/cancelled', '_blank', {}, true),
  };
  await report(r);

  var oauthUrl = new Promise(function (resolve) {
    api.event.listen('oauth://url', function (e) { resolve(e.payload); })
        .then(function () { return api.invoke('plugin:oauth|start', {}); })
        .then(function (port) { report({phase: 'oauth-port', port: port}); });
  });
  await report({phase: 'oauth', url: await oauthUrl});
  await report({phase: 'exiting'});
  await api.process.exit(7);
}
run().catch(function (e) { report({phase: 'error', error: String(e)}); });
</script></body></html>)JS";

// Counts connections, answers nothing: for URLs the page's client must never reach.
class ConnectionCounter {
 public:
  // Binding happens in the initialiser list, so a port already in use throws here and the fixture
  // cannot be built. The thread starts in the same list and uses the other members at once.
  explicit ConnectionCounter(std::uint16_t port)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)),
        thread_([this] {
          for (;;) {
            // A fresh socket each round: it goes out of scope at the end of the loop body, which
            // closes the connection without a reply.
            tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            // Tested before the count goes up, so the destructor's own wake-up connection is not
            // counted.
            if (error || stopping_) {
              return;
            }
            ++count_;
          }
        }) {}
  // accept() blocks, so setting the flag alone would leave the thread waiting and join() would
  // hang. The flag is set first, then a connection to the own port makes accept() return, and the
  // thread sees the flag and leaves.
  ~ConnectionCounter() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  int count() const { return count_; }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  // Declared last so that the acceptor and both atomics are constructed before the thread reads
  // them.
  std::thread thread_;
};

// A listener on one of the local server's candidate ports (the program then takes
// another one) that sets a cookie, so that the jar has something to keep.
class CookieServer {
 public:
  CookieServer() {
    // Tries the ports downwards until one binds. If 51054 is taken, the constructor throws, the
    // optional stays empty and 51053 is next; after a success the condition on acceptor_ ends the
    // loop. With all five taken, acceptor_ stays empty and no thread is started.
    for (std::uint16_t port = 51054; port >= 51050 && !acceptor_; --port) {
      try {
        acceptor_.emplace(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      } catch (const boost::system::system_error&) {
      }
    }
    if (acceptor_) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~CookieServer() {
    // Without an acceptor there is no thread to join and no endpoint to wake. Otherwise the
    // shutdown works as in ConnectionCounter.
    if (!acceptor_) {
      return;
    }
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_->local_endpoint(), ignored);
    thread_.join();
  }
  // Asks the acceptor, since the loop variable has already moved past the bound port. 0 stands for
  // no port, which SetUp rejects.
  std::uint16_t port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_->accept(socket, error);
      if (error || stopping_) {
        return;
      }
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      // A broken or empty connection is dropped and the loop goes on; only a failed accept or the
      // stop flag ends the thread.
      if (error) {
        continue;
      }
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::set_cookie, "e2e=yum; Path=/; Max-Age=3600");
      // One response per connection: the client is told not to reuse it, because the loop reads a
      // single request and then accepts the next socket.
      response.keep_alive(false);
      response.body() = "cookie set";
      // Has to follow the body assignment, as it derives Content-Length from the body.
      response.prepare_payload();
      http::write(socket, response, error);
      socket.shutdown(tcp::socket::shutdown_both, error);
    }
  }

  boost::asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One GET as a browser sends it after the OAuth provider's redirect.
std::string browser_get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  // Errors come back as text in place of the page. The caller searches the result for a phrase, so
  // a refused connection fails that check instead of throwing.
  if (error) {
    return error.message();
  }
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  return error ? error.message() : response.body();
}

// Member order matters: the dashboard's handler uses reports_ and cookies_, so dashboard_ is built
// after them and destroyed before them.
class PluginsFromThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_NE(cookies_.port(), 0) << "no candidate port free for the test's cookie server";
    // The desktop's default handler for web, mail and phone links: a script that notes
    // the URL it was given.
    const auto apps = home_.path() / "data" / "applications";
    // An ofstream does not create missing directories, so both must exist before the files below
    // are written.
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home_.path() / "config");
    const auto script = home_.path() / "open-url";
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before it is made executable. It appends, giving one line for each launch.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string()
                          << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(apps / "trovik-e2e-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=E2E opener\nExec=" << script.string()
        << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
           "x-scheme-handler/mailto;x-scheme-handler/tel;\n";
    std::ofstream mimeapps(home_.path() / "config" / "mimeapps.list");
    mimeapps << "[Default Applications]\n";
    for (const char* scheme : {"http", "https", "mailto", "tel"}) {
      mimeapps << "x-scheme-handler/" << scheme << "=trovik-e2e-opener.desktop\n";
    }
  }

  Reply serve(const http::request<http::string_body>& request) {
    if (reports_.take(request)) {
      return {"text/plain", "ok"};
    }
    if (request.target() == "/") {
      // The ports are filled in when the page is served, because the cookie server's port is known
      // only at run time.
      return {"text/html",
              replace_all(replace_all(DASHBOARD_PAGE, "@OUTSIDE@", std::to_string(OUTSIDE_PORT)),
                          "@COOKIE@", std::to_string(cookies_.port()))};
    }
    return {"text/plain", "not found", 404};
  }

  std::filesystem::path opened_file() const { return home_.path() / "opened"; }

  TempDir home_;
  Reports reports_;
  ConnectionCounter outside_{OUTSIDE_PORT};
  CookieServer cookies_;
  LoopbackServer dashboard_{DASHBOARD_PORT, [this](const auto& request) { return serve(request); }};
};

TEST_F(PluginsFromThePage, EachPluginWorksWithinItsGrantsAndExitEndsWithThePagesCode) {
  const auto root = home_.path();
  // The home and XDG directories all point into the temporary home, so the program finds the link
  // handler written by SetUp and puts its cookie jar where the test looks.
  Program program(
      TROVIK_E2E_PROGRAM,
      environment_with({"HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                        "XDG_CACHE_HOME=" + (root / "cache").string()},
                       {"DBUS_SESSION_BUS_ADDRESS"}));
  ASSERT_TRUE(program.started());
  reports_.watch(program);

  auto r = reports_.wait_for("plugins");
  ASSERT_TRUE(r) << "the page never reported: "
                 << reports_.wait_for("error", std::chrono::seconds(0)).value_or(nullptr);
  EXPECT_EQ((*r)["families"], nlohmann::json({"object", "object", "object", "object"}));

  // The HTTP client reaches the local server on its port, with the secret.
  EXPECT_EQ((*r)["session"]["status"], 200) << (*r)["session"];
  EXPECT_EQ((*r)["session"]["body"].value("sessionId", "").size(), 36u) << (*r)["session"];
  EXPECT_EQ((*r)["unauthorized"], 401);
  // ... and nothing outside its scope: not another port, not https, not the address.
  for (const auto& [url, outcome] : (*r)["refused"].items()) {
    // The page keys its outcomes by URL, so the expected message is built from the key. The size
    // check after the loop keeps an empty object from passing unnoticed.
    EXPECT_EQ(outcome, "url not allowed on the configured scope: " + url);
  }
  EXPECT_EQ((*r)["refused"].size(), 3u);
  EXPECT_EQ(outside_.count(), 0);
  // Cookies that a response sets are kept in the jar, owner-only.
  EXPECT_EQ((*r)["cookie"], "cookie set");
  const auto jar = root / "cache" / "com.ostravent.trovik-desktop" / ".cookies";
  // The jar separates name and value with a tab, so the served "e2e=yum" is looked up as e2e, tab,
  // yum.
  EXPECT_NE(read_file(jar).find("e2e\tyum"), std::string::npos) << read_file(jar);
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The WebSocket client: the local server's "opened", then the close after ours.
  EXPECT_EQ((*r)["websocket"], nlohmann::json({"opened", "Close"}));

  EXPECT_EQ((*r)["opener"]["file"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ((*r)["opener"]["ftp"], "Not allowed to open url ftp://example.com/x");
  EXPECT_EQ((*r)["opener"]["program"], "Not allowed to open url https://example.com/ with firefox");
  EXPECT_EQ((*r)["opener"]["https"], "resolved");

  // true means the opener had already cancelled the click when the page's window listener ran;
  // false means it left the click alone. The "cancelled" entry is a fixed string from click(), so
  // what really tests that case is the absence of its URL from the handler's log.
  const nlohmann::json clicks = {{"blank", true},
                                 {"ctrl", true},
                                 {"mailto", true},
                                 {"tel", true},
                                 {"plain", false},
                                 {"middle", false},
                                 {"alt", false},
                                 {"meta", false},
                                 {"ftp", false},
                                 {"nohref", false},
                                 {"cancelled", "cancelled-by-page"}};
  EXPECT_EQ((*r)["clicks"], clicks);
  // What reached the desktop's handler: the direct call and the four taken-over links.
  // The page does not wait for those launches, so they are awaited here, while the
  // program still runs (it waits for the OAuth request below).
  const std::set<std::string> expected_opened = {
      "https://example.com/direct", "https://example.com/blank", "http://example.com/ctrl",
      "mailto:someone@example.com", "tel:+4912345"};
  // Reads the log afresh on each call. A set is used because the launches may finish in any order.
  const auto read_opened = [&] {
    std::set<std::string> opened;
    std::istringstream lines(read_file(opened_file()));
    for (std::string line; std::getline(lines, line);) {
      opened.insert(line);
    }
    return opened;
  };
  // Waits up to 400 times 50 ms, about 20 seconds, and stops early once five different URLs are
  // logged. The comparison afterwards checks which ones they are.
  for (int i = 0; i < 400 && read_opened().size() < expected_opened.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read_opened(), expected_opened);
  // OAuth: the first request's URL reaches the page once; the browser gets a page.
  auto port = reports_.wait_for("oauth-port");
  ASSERT_TRUE(port);
  const auto oauth_port = (*port)["port"].get<std::uint16_t>();
  EXPECT_NE(browser_get(oauth_port, "/callback?code=c0de&state=s").find("return to Trovik"),
            std::string::npos);
  auto oauth = reports_.wait_for("oauth");
  ASSERT_TRUE(oauth);
  EXPECT_EQ((*oauth)["url"],
            "http://127.0.0.1:" + std::to_string(oauth_port) + "/callback?code=c0de&state=s");

  ASSERT_TRUE(reports_.wait_for("exiting"));
  auto status = program.wait();
  ASSERT_TRUE(status) << "the program did not end after plugin:process|exit";
  ASSERT_TRUE(WIFEXITED(*status));
  // A non-zero code shows that the page's own value was passed through, which 0 could not tell
  // from an ordinary exit.
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // Nothing else reached the desktop's handler later on.
  EXPECT_EQ(read_opened(), expected_opened);
  // A zero timeout only asks whether an error report has already arrived, as the program has ended
  // by now.
  EXPECT_FALSE(reports_.wait_for("error", std::chrono::seconds(0)));
}

}  // namespace
}  // namespace trovik::e2e
