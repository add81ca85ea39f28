/*
 * Drives the HTTP plugin the way a page does, against real servers on the loopback interface. A
 * request takes three commands tied together by a request id: fetch checks the arguments and hands
 * out the id, fetch_send answers with the response head, and fetch_read_body is repeated until the
 * body ends. The tests look at both sides, the answers the page gets and the requests or
 * connections the server saw. The plugin has to be started with a cache directory first, since its
 * cookie jar lives there.
 */
#include "shell/plugins/http_plugin.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <fstream>

#include <glib.h>

#include "common/text.hpp"
#include "loopback_http_server.hpp"
#include "support/environment.hpp"
#include "support/fake_app.hpp"
#include "support/open_sockets.hpp"

namespace trovik::shell {
namespace {

using testing::Answer;
using testing::FakeApp;
using testing::LoopbackHttpServer;
using testing::make_call;
using testing::read_file;
namespace http = testing::http;

std::string b64(std::string_view bytes) {
  // GLib allocates the text, so it is copied and then released with g_free. The length is passed
  // along, which lets the input hold zero bytes.
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string unb64(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  // Built from pointer and size, because decoded bytes may contain zeros that would end a C string
  // early.
  std::string out(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return out;
}

// Header pairs as the page sends them: a list of [name, value] lists.
nlohmann::json headers(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  // An explicit array, since the JSON library turns a brace list of string pairs into an object,
  // which would lose the order and any repeated name.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : pairs) {
    list.push_back(nlohmann::json::array({name, value}));
  }
  return list;
}

// A scope like the table's, for the test server's port.
manifest::UrlScope scope_for(unsigned short port) {
  manifest::UrlScope scope;
  // Opens any path, but only for http, the name localhost and this one port.
  scope.allow = {{{"url", "http://localhost:" + std::to_string(port) + "/**"}}};
  return scope;
}

// The HTTP client's scope as this build's capability table gives it.
manifest::UrlScope candidate_scope() {
  // Static, so the table is built once however often the scope is asked for.
  static const auto table = manifest::CapabilityTable::build_embedded();
  return table->command_scopes().at(1);
}

struct Fetched {
  Answer outcome;  // the first rejection, or the response head
  std::string body;
  // Counts the pieces that carried data; the closing answer with "end" is not included.
  int reads = 0;
};

// The page's whole road for one request: fetch, fetch_send, fetch_read_body to the end.
Fetched fetch(HttpPlugin& plugin, const std::shared_ptr<FakeApp>& app, nlohmann::json args,
              const manifest::UrlScope& scope) {
  auto [call, answer] = make_call("plugin:http|fetch", std::move(args));
  // invoke returning true means the plugin knows the command. The result itself comes through the
  // answer, and wait blocks until it is there.
  EXPECT_TRUE(plugin.invoke(app, "fetch", call, scope));
  Fetched result;
  result.outcome = answer->wait();
  // A rejected fetch has no request id, so there is nothing to send or read.
  if (!result.outcome.resolved) {
    return result;
  }
  const auto rid = result.outcome.value;
  auto [send, head] = make_call("plugin:http|fetch_send", {{"rid", rid}});
  // The scope is handed over with fetch alone; the later steps get an empty one. A redirect met
  // while sending must therefore be judged by the scope given to fetch.
  EXPECT_TRUE(plugin.invoke(app, "fetch_send", send, {}));
  result.outcome = head->wait();
  if (!result.outcome.resolved) {
    return result;
  }
  for (;;) {
    auto [read, piece] = make_call("plugin:http|fetch_read_body", {{"rid", rid}});
    EXPECT_TRUE(plugin.invoke(app, "fetch_read_body", read, {}));
    const auto got = piece->wait();
    if (!got.resolved) {
      // A failure in the middle of the body replaces the head that was already stored, so callers
      // see a rejection even though the response had begun.
      result.outcome = got;
      return result;
    }
    if (got.value["end"] == true) {
      return result;
    }
    // Each piece is decoded by itself, so the plugin has to encode each as complete base64 and not
    // cut one long text into parts.
    result.body += unb64(got.value["data"]);
    ++result.reads;
  }
}

http::response<http::string_body> reply(http::status status, std::string body) {
  // 11 is how Beast writes HTTP version 1.1.
  http::response<http::string_body> response{status, 11};
  response.body() = std::move(body);
  return response;
}

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither of the last two folders exists yet, so start has to create them. The path must be
    // set before start is called.
    app->cache_dir = dir.path() / "cache" / "com.ostravent.trovik-desktop";
    ASSERT_EQ(plugin.start(app), std::nullopt);
  }
  testing::TempDir dir;
  std::shared_ptr<FakeApp> app = testing::make_app();
  HttpPlugin plugin;
};

TEST_F(HttpPluginTest, SendsTheRequestAsGivenAndAnswersTheResponse) {
  LoopbackHttpServer server([](const auto& request) {
    // The reply echoes method and body, so the response body also proves what arrived at the
    // server.
    auto response =
        reply(http::status::created, std::string(request.method_string()) + " " + request.body());
    response.set("x-answer", "42");
    return response;
  });
  const auto url = "http://localhost:" + std::to_string(server.port()) + "/things?a=1";
  // The body holds a zero byte in the middle. Its length of 6 is given explicitly, because a plain
  // C string would end after "hel".
  const auto result =
      fetch(plugin, app,
            {{"method", "PUT"},
             {"url", url},
             {"headers", headers({{"x-trovik", "yes"}, {"authorization", "Bearer k"}})},
             {"data", b64(std::string("hel\0lo", 6))}},
            scope_for(server.port()));
  ASSERT_TRUE(result.outcome.resolved) << result.outcome.value;
  EXPECT_EQ(result.outcome.value["status"], 201);
  EXPECT_EQ(result.outcome.value["statusText"], "Created");
  EXPECT_EQ(result.outcome.value["url"], url);
  EXPECT_NE(std::find(result.outcome.value["headers"].begin(),
                      result.outcome.value["headers"].end(), nlohmann::json({"x-answer", "42"})),
            result.outcome.value["headers"].end())
      << result.outcome.value["headers"];
  // Ten bytes: four for "PUT " and six for the echoed body, with the zero byte kept on the way out
  // and back.
  EXPECT_EQ(result.body, std::string("PUT hel\0lo", 10));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method_string(), "PUT");
  EXPECT_EQ(seen.target(), "/things?a=1");
  EXPECT_EQ(seen["x-trovik"], "yes");
  EXPECT_EQ(seen["authorization"], "Bearer k");
  EXPECT_EQ(seen.body(), std::string("hel\0lo", 6));
  // Nothing that the page did not ask for.
  EXPECT_EQ(seen.count(http::field::content_type), 0u);
  EXPECT_EQ(seen.count(http::field::expect), 0u);
}

TEST_F(HttpPluginTest, RequestOutsideTheScopeIsRefusedAndNeverSent) {
  LoopbackHttpServer server([](const auto&) { return reply(http::status::ok, "reached"); });
  const auto port = std::to_string(server.port());
  // In turn: the same machine under another host name, another scheme, the scope built into the
  // program, which doesn't cover this port, and an empty scope, which allows nothing.
  const std::pair<std::string, manifest::UrlScope> cases[] = {
      {"http://127.0.0.1:" + port + "/", scope_for(server.port())},
      {"https://localhost:" + port + "/", scope_for(server.port())},
      {"http://localhost:" + port + "/", candidate_scope()},
      {"http://localhost:" + port + "/", {}},
  };
  for (const auto& [url, scope] : cases) {
    const auto result = fetch(plugin, app, {{"method", "GET"}, {"url", url}}, scope);
    EXPECT_FALSE(result.outcome.resolved) << url;
    EXPECT_EQ(result.outcome.value, "url not allowed on the configured scope: " + url);
  }
  // Counts connections, not requests, so even opening a socket before the scope check would fail
  // the test.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpPluginTest, FollowsRedirectsWithinTheScopeOnly) {
  LoopbackHttpServer outside([](const auto&) { return reply(http::status::ok, "outside"); });
  const auto outside_url = "http://127.0.0.1:" + std::to_string(outside.port()) + "/";
  LoopbackHttpServer server([&](const auto& request) {
    if (request.target() == "/hop") {
      // A 303 answer tells the client to fetch the new place with GET. The location is relative
      // and has to be resolved against the server's own address.
      auto response = reply(http::status::see_other, "");
      response.set(http::field::location, "/final");
      return response;
    }
    if (request.target() == "/away") {
      auto response = reply(http::status::found, "");
      response.set(http::field::location, outside_url);
      return response;
    }
    return reply(http::status::ok, std::string(request.method_string()) + " " + request.body());
  });
  const auto base = "http://localhost:" + std::to_string(server.port());

  const auto followed =
      fetch(plugin, app, {{"method", "POST"}, {"url", base + "/hop"}, {"data", b64("form")}},
            scope_for(server.port()));
  ASSERT_TRUE(followed.outcome.resolved) << followed.outcome.value;
  EXPECT_EQ(followed.outcome.value["url"], base + "/final");
  // The POST became a GET and its body "form" was dropped, so nothing follows the space.
  EXPECT_EQ(followed.body, "GET ");

  const auto refused = fetch(plugin, app, {{"url", base + "/away"}}, scope_for(server.port()));
  EXPECT_FALSE(refused.outcome.resolved);
  // The text names the redirect's target and not the address the page asked for, which was
  // allowed.
  EXPECT_EQ(refused.outcome.value, "url not allowed on the configured scope: " + outside_url);
  EXPECT_EQ(outside.connections(), 0);
}

TEST_F(HttpPluginTest, TheConnectionsSocketIsCloseOnExec) {
  std::vector<open_sockets::OpenSocket> seen;
  // The handler is created before the server has a port, so it holds this variable by reference.
  // The port is filled in before the first request is made.
  std::uint16_t port = 0;
  LoopbackHttpServer server([&](const auto&) {
    // The client's end of this very connection is open while the request is answered.
    seen = open_sockets::sockets_on_port(port, open_sockets::PortSide::Peer);
    return reply(http::status::ok, "");
  });
  port = server.port();
  const auto result = fetch(
      plugin, app, {{"url", "http://localhost:" + std::to_string(port) + "/"}}, scope_for(port));
  ASSERT_TRUE(result.outcome.resolved) << result.outcome.value;
  // Exactly one match, so the flag checked next belongs to the plugin's connection and not to some
  // other socket.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].close_on_exec);
}

TEST_F(HttpPluginTest, StreamsALargeBodyInPieces) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // The values repeat every 251 bytes, an odd length that block sizes don't divide into. A piece
    // that is lost, doubled or out of order would shift the pattern and be noticed.
    big[i] = static_cast<char>(i * 7 % 251);
  }
  LoopbackHttpServer server([&](const auto&) { return reply(http::status::ok, big); });
  const auto result =
      fetch(plugin, app, {{"url", "http://localhost:" + std::to_string(server.port()) + "/"}},
            scope_for(server.port()));
  ASSERT_TRUE(result.outcome.resolved) << result.outcome.value;
  EXPECT_EQ(result.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure doesn't print two bodies of 3 MiB each.
  EXPECT_TRUE(result.body == big);
  // More than one piece shows that the body was handed over in parts.
  EXPECT_GT(result.reads, 1);
}

TEST_F(HttpPluginTest, CookiesLandInTheJarAndGoWithLaterRequests) {
  const auto jar = *app->cache_dir / ".cookies";
  // No request has been made yet, so it is start that creates the jar.
  ASSERT_TRUE(std::filesystem::exists(jar));
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  // The mask removes the file type bits. Cookies can hold sessions, so only the owner may read or
  // write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  LoopbackHttpServer server([](const auto& request) {
    // The body repeats the Cookie header that came in, which makes it visible to the test; without
    // one it is empty.
    auto response = reply(http::status::ok, std::string(request[http::field::cookie]));
    if (request.target() == "/login") {
      response.set(http::field::set_cookie, "session=s3cret; Path=/; Max-Age=3600");
    }
    return response;
  });
  const auto base = "http://localhost:" + std::to_string(server.port());
  const auto scope = scope_for(server.port());
  ASSERT_TRUE(fetch(plugin, app, {{"url", base + "/login"}}, scope).outcome.resolved);
  // The jar separates name and value with a tab. It is read while the plugin is still alive, so
  // the cookie has to be written out by the end of the request and not only at shutdown.
  EXPECT_NE(read_file(jar).find("session\ts3cret"), std::string::npos) << read_file(jar);
  EXPECT_EQ(fetch(plugin, app, {{"url", base + "/check"}}, scope).body, "session=s3cret");

  // The next run of the program starts with the cookies of this one.
  HttpPlugin next_run;
  // Another plugin object with the same cache directory shares nothing with the first but the
  // file, so the cookie can only come from the jar.
  ASSERT_EQ(next_run.start(app), std::nullopt);
  EXPECT_EQ(fetch(next_run, app, {{"url", base + "/check"}}, scope).body, "session=s3cret");
}

TEST(HttpPluginStart, CacheDirectoryThatCannotBeMadeStopsStartUp) {
  testing::TempDir dir;
  // A plain file stands where a parent folder would be needed, so creating the directory fails
  // with ENOTDIR.
  std::ofstream(dir.path() / "file") << "x";
  auto app = testing::make_app();
  HttpPlugin plugin;
  app->cache_dir = dir.path() / "file" / "com.ostravent.trovik-desktop";
  EXPECT_EQ(plugin.start(app), text::os_error_text(ENOTDIR));
  app->cache_dir.reset();
  EXPECT_EQ(plugin.start(app), "no app cache dir");
}

TEST_F(HttpPluginTest, FailuresReachThePageAsTexts) {
  // Nothing listens on this port, so the connection is refused although the scope allows the
  // address.
  const auto closed_port = open_sockets::free_port();
  const auto unreachable =
      fetch(plugin, app, {{"url", "http://localhost:" + std::to_string(closed_port) + "/"}},
            scope_for(closed_port));
  EXPECT_FALSE(unreachable.outcome.resolved);
  // Leaves out the first letter, so that both "Connect" and "connect" match.
  EXPECT_NE(unreachable.outcome.value.get<std::string>().find("onnect"), std::string::npos)
      << unreachable.outcome.value;

  const auto url = "http://localhost:" + std::to_string(closed_port) + "/";
  // The line breaks in the first two rows would add header lines of the page's making to the
  // request, so they are refused as arguments. The url is within the scope in the rows that have
  // one, which leaves the argument check as the reason for the refusal.
  const std::pair<nlohmann::json, std::string> bad[] = {
      {{{"method", "GET /x HTTP/1.1\r\nHost: a"}, {"url", url}},
       "invalid args `method` for command `fetch`: expected an HTTP method name"},
      {{{"url", url}, {"headers", headers({{"x-a", "1\r\nx-injected: 2"}})}},
       "invalid args `headers` for command `fetch`: expected a list of [name, value] pairs"},
      {{{"url", url}, {"headers", headers({{"bad name", "1"}})}},
       "invalid args `headers` for command `fetch`: expected a list of [name, value] pairs"},
      {{{"method", "GET"}}, "invalid args `url` for command `fetch`: expected a URL text"},
      {{{"url", url}, {"data", 5}},
       "invalid args `data` for command `fetch`: expected base64 text"},
  };
  for (const auto& [args, text] : bad) {
    EXPECT_EQ(fetch(plugin, app, args, scope_for(closed_port)).outcome.value, text) << args;
  }

  // A request id that was never handed out, or whose request has ended.
  for (const char* command : {"fetch_send", "fetch_read_body"}) {
    auto [call, answer] = make_call(std::string("plugin:http|") + command, {{"rid", 999}});
    ASSERT_TRUE(plugin.invoke(app, command, call, {}));
    // The answer is the same text for both commands, and the call is still taken by the plugin and
    // settled.
    EXPECT_EQ(answer->wait().value, "no request with id 999");
  }
}

TEST_F(HttpPluginTest, ARequestIsSentOnce) {
  LoopbackHttpServer server([](const auto&) { return reply(http::status::ok, "once"); });
  auto [call, answer] = make_call(
      "plugin:http|fetch", {{"url", "http://localhost:" + std::to_string(server.port()) + "/"}});
  ASSERT_TRUE(plugin.invoke(app, "fetch", call, scope_for(server.port())));
  const auto rid = answer->wait().value;
  // Both calls carry the same id and are issued before either answer is awaited, so the request
  // has to be marked as sent when the first call is accepted, not when its response arrives.
  auto [first, first_answer] = make_call("plugin:http|fetch_send", {{"rid", rid}});
  auto [second, second_answer] = make_call("plugin:http|fetch_send", {{"rid", rid}});
  ASSERT_TRUE(plugin.invoke(app, "fetch_send", first, {}));
  ASSERT_TRUE(plugin.invoke(app, "fetch_send", second, {}));
  EXPECT_TRUE(first_answer->wait().resolved);
  EXPECT_EQ(second_answer->wait().value, "request " + rid.dump() + " was already sent");
}

}  // namespace
}  // namespace trovik::shell
