// The server's front over real loopback sockets: cross-origin answers, the secret check,
// routing, the JSON body reader and session creation.

#include "server_fixture.hpp"

#include "common/json_input.hpp"
#include "server/log.hpp"
#include "server/session_handler.hpp"
#include "trovik/build_config.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace trovik::server {
namespace {

using namespace test_support;

// Compared whole with the header's value, so the order, the letter case and the ", " separators
// all count. The same value is expected on preflights and on ordinary answers.
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";
const std::string LOCAL_ORIGIN = "http://localhost:3000";

std::string header(const HttpResponse& response, bhttp::field name) {
  auto it = response.find(name);
  return it == response.end() ? "<none>" : std::string(it->value());
}

// Each test gets its own server, so no clients or sessions carry over from another test. The
// expectations of `known_ids=[]`, of an empty session map and of exactly two sessions depend on
// that.
class FrontTest : public ::testing::Test {
 protected:
  // Registers a main connection directly, as an open main socket would.
  std::string register_client(const std::string& id) {
    // The sending half goes into the server's map and the receiving half stays with the fixture,
    // so the queue has both ends for as long as the test runs.
    auto [tx, rx] = make_queue<WsMessage>();
    receivers_.push_back(std::move(rx));
    // The running server uses the same map, so its mutex is held for the insertion. Registering an
    // id again replaces its entry.
    std::lock_guard lock(server_.state().main_conns->mutex);
    server_.state().main_conns->map.insert_or_assign(id, MainConn{id, std::move(tx)});
    return id;
  }

  // An empty header list means the defaults, the secret and a JSON content type. A test that wants
  // to leave one of them out must still pass at least one header, as JsonBodyReader does with the
  // secret alone.
  HttpResponse post_session(const std::string& body, std::vector<Header> headers = {}) {
    if (headers.empty()) {
      headers = {auth(), json_type()};
    }
    return http_request(server_.port(), "POST", "/session", headers, body);
  }

  RunningServer server_;
  // Nothing here reads these queues; the tests only need the clients to be registered.
  std::vector<QueueReceiver<WsMessage>> receivers_;
};

// The path has no route and the request carries no secret, yet the answer is 200. A plain GET of
// an unknown path without the secret gets 401 in the next test, so a preflight must be answered
// ahead of both the secret check and routing.
TEST_F(FrontTest, PreflightIsAnsweredOnAnyPathWithoutSecret) {
  struct Case {
    std::string origin;
    std::string expected_allow_origin;
  };
  // A refused origin shows only in the missing allow-origin header: the status stays 200 and the
  // other headers are the same as for an accepted one.
  const Case cases[] = {
      {LOCAL_ORIGIN, LOCAL_ORIGIN},
      {std::string(build::DASHBOARD_URL), std::string(build::DASHBOARD_URL)},
      {"https://elsewhere.example", "<none>"},
      {LOCAL_ORIGIN + "/", "<none>"},  // byte for byte: no trailing slash
      {"HTTP://LOCALHOST:3000", "<none>"},
      // White space around a value is not part of it.
      {LOCAL_ORIGIN + " \t", LOCAL_ORIGIN},
  };
  for (const auto& c : cases) {
    auto response = http_request(server_.port(), "OPTIONS", "/no/such/path",
                                 {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(response.result_int(), 200) << c.origin;
    EXPECT_EQ(response.body(), "") << c.origin;
    EXPECT_EQ(header(response, bhttp::field::access_control_allow_origin), c.expected_allow_origin)
        << c.origin;
    EXPECT_EQ(header(response, bhttp::field::access_control_allow_methods), "GET,POST,OPTIONS");
    EXPECT_EQ(header(response, bhttp::field::access_control_allow_headers), "*");
    EXPECT_EQ(header(response, bhttp::field::vary), VARY);
    EXPECT_EQ(header(response, bhttp::field::access_control_max_age), "<none>");
    EXPECT_EQ(header(response, bhttp::field::access_control_allow_credentials), "<none>");
    // Preflights do not carry this header, while the ordinary answers in SecretCheckAndRouting
    // must.
    EXPECT_EQ(header(response, bhttp::field::access_control_expose_headers), "<none>");
  }
}

// The rows pin the order of the checks. Without the right secret an unknown path or a wrong method
// gives 401, so routing reveals nothing; with it the same kinds of request give 404 or 405. Among
// the 401s the body tells who refused: it is empty from the secret check and "Unauthorized" from
// the socket's own check, which a GET upgrade reaches without the secret.
TEST_F(FrontTest, SecretCheckAndRouting) {
  const std::string secret = TEST_SECRET;
  // A complete set of handshake headers, so that rows using it are refused for their method or
  // route and not for a malformed upgrade.
  const std::vector<Header> ws_upgrade = {{"Upgrade", "websocket"},
                                          {"Connection", "Upgrade"},
                                          {"Sec-WebSocket-Version", "13"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Takes `base` by value, so the shared `ws_upgrade` stays unchanged for later rows.
  auto with = [](std::vector<Header> base, std::vector<Header> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    int status;
    std::string body;
    // Rows that leave this out assert that no Allow header is sent; only the 405 rows name one.
    std::string allow = "<none>";
  };
  // The secret must match byte for byte, and with two Authorization headers the first one decides.
  // The "other case" row replaces the first character with "s", so it tests something only while
  // TEST_SECRET begins with a different character.
  const std::vector<Case> cases = {
      {"scheme word",
       "POST",
       "/session",
       {{"Authorization", "Bearer " + secret}, json_type()},
       401,
       ""},
      {"trailing space",
       "POST",
       "/session",
       {{"Authorization", secret + " "}, json_type()},
       401,
       ""},
      {"other case",
       "POST",
       "/session",
       {{"Authorization", "s" + secret.substr(1)}, json_type()},
       401,
       ""},
      {"second header right",
       "POST",
       "/session",
       {{"Authorization", "wrong"}, {"Authorization", secret}, json_type()},
       401,
       ""},
      {"upgrade on a plain route", "POST", "/session", with(ws_upgrade, {json_type()}), 401, ""},
      {"HEAD is not exempt", "HEAD", "/ws", ws_upgrade, 401, ""},
      // The secret is compared untrimmed, but the upgrade value follows HTTP's rule.
      {"upgrade with white space after it",
       "GET",
       "/ws",
       {{"Upgrade", "websocket \t"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       401,
       "Unauthorized"},

      {"unknown path without secret", "GET", "/nowhere", {}, 401, ""},
      {"wrong method without secret", "GET", "/session", {}, 401, ""},
      // The exemption lets an upgrade through to the socket's own subprotocol check.
      {"socket upgrade in mixed case",
       "GET",
       "/ws",
       {{"Upgrade", "WebSocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       401,
       "Unauthorized"},
      {"wrong method", "GET", "/session", {auth()}, 405, "", "POST"},
      {"GET route's allow", "POST", "/ws", {auth(), json_type()}, 405, "", "GET,HEAD"},
      {"trailing slash", "GET", "/ws/", {auth()}, 404, ""},
      {"letter case counts", "POST", "/Session", {auth(), json_type()}, 404, ""},
      {"too many segments", "GET", "/ws/session/a/b", {auth()}, 404, ""},
      {"empty parameter", "GET", "/ws/session/", {auth()}, 404, ""},
      {"undecodable parameter", "GET", "/ws/session/%FF", {auth()}, 400, "<any>"},
      // Dispatched to the socket route's handler, which refuses a HEAD upgrade; the answer
      // keeps its status and drops its body.
      {"HEAD on a GET route", "HEAD", "/ws", {auth()}, 400, ""},
  };
  for (const auto& c : cases) {
    std::vector<Header> headers = c.headers;
    // Sent with every row, because the cross-origin headers checked below depend on an accepted
    // origin.
    headers.push_back({"Origin", LOCAL_ORIGIN});
    std::string body = c.method == "POST" ? "{}" : "";
    HttpClient client(server_.port());
    // The last argument tells the client that this is a HEAD request. Such an answer may announce
    // a body length but carries no body, and a reader that did not know would wait for bytes that
    // do not come.
    auto response = client.send(raw_request(c.method, c.target, headers, body), c.method == "HEAD");
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    // "<any>" leaves the text unchecked, for the row where only the status matters.
    if (c.body != "<any>") {
      EXPECT_EQ(response.body(), c.body) << c.name;
    }
    EXPECT_EQ(header(response, bhttp::field::allow), c.allow) << c.name;
    // Even the 401 answers come without a challenge header.
    EXPECT_EQ(header(response, bhttp::field::www_authenticate), "<none>") << c.name;
    // The layer's headers go on every answer, refusals included.
    EXPECT_EQ(header(response, bhttp::field::access_control_allow_origin), LOCAL_ORIGIN) << c.name;
    EXPECT_EQ(header(response, bhttp::field::access_control_expose_headers),
              "access-control-allow-private-network")
        << c.name;
    EXPECT_EQ(header(response, bhttp::field::vary), VARY) << c.name;
  }
}

// A folded line continues the value before it, so a check of the first physical line
// alone would judge a value that is really longer; HTTP/1.1 asks a server to refuse it.
TEST_F(FrontTest, FoldedHeaderLinesAreRefused) {
  const std::string secret = TEST_SECRET;
  // The line break inside a value goes out as part of the head, and the space or tab after it
  // makes the next line a continuation. In both rows the first physical line of Authorization
  // holds the right secret, so the expected 400 cannot be mistaken for a failed secret check. The
  // second row shows that a fold in an unrelated header is refused too.
  const std::vector<Header> cases[] = {
      {{"Authorization", secret + "\r\n more"}, json_type()},
      {auth(), {"X-Note", "a\r\n\tb"}, json_type()},
  };
  for (const auto& headers : cases) {
    HttpClient client(server_.port());
    auto response = client.request("POST", "/session", headers, R"(["x"])");
    EXPECT_EQ(response.result_int(), 400) << headers.front().value;
    EXPECT_EQ(response.body(), "Bad Request");
    // The connection ends with this refusal, unlike a refused JSON body, after which the same
    // connection serves on.
    EXPECT_TRUE(client.closed_by_server());
  }
}

// The statuses separate the stages: 415 for the content type, 413 for the size, 400 for text that
// is not JSON, and 422 for JSON of the wrong shape. No client is registered, so even a well-formed
// body ends in 400, this time from the handler. That is why valid rows expect 400 and why the
// bodies are compared after the loop.
TEST_F(FrontTest, JsonBodyReader) {
  struct Case {
    std::string name;
    std::string content_type;  // empty: no header
    std::string body;
    int status;
  };
  // One byte past the limit, and all spaces. It would not parse either, so 413 instead of 400
  // shows that the size is judged first.
  const std::string big(JSON_BODY_LIMIT + 1, ' ');
  const Case cases[] = {
      {"no content type", "", R"({"clientId":"x"})", 415},
      {"not JSON", "text/plain", R"({"clientId":"x"})", 415},
      {"JSON without subtype", "application/", R"({"clientId":"x"})", 415},
      {"JSON lookalike", "application/jsonx", R"({"clientId":"x"})", 415},
      {"charset allowed", "application/json; charset=utf-8", R"({"clientId":"x"})", 400},
      {"suffix allowed", "application/vnd.api+json", R"({"clientId":"x"})", 400},
      {"upper case", "Application/JSON", R"({"clientId":"x"})", 400},
      {"incomplete", "application/json", R"({"clientId":)", 400},
      {"empty body", "application/json", "", 400},
      {"trailing text", "application/json", R"({"clientId":"x"} x)", 400},
      {"trailing space is fine", "application/json", "{\"clientId\":\"x\"}  \n", 400},
      {"over 2 MiB", "application/json", big, 413},
      {"empty object", "application/json", "{}", 422},
      {"repeated member", "application/json", R"({"clientId":"x","clientId":"y"})", 422},
      {"number", "application/json", R"({"clientId":5})", 422},
      {"escaped name counts", "application/json", R"({"client\u0049d":"x","clientId":"y"})", 422},
      {"other case name", "application/json", R"({"clientid":"x"})", 422},
      {"whole string", "application/json", R"("x")", 422},
      {"null", "application/json", "null", 422},
      {"empty array", "application/json", "[]", 422},
      {"array of number", "application/json", "[1]", 422},
      {"array of one", "application/json", R"(["x"])", 400},  // reaches the handler
      {"array of two", "application/json", R"(["x","y"])", 400},
      {"nested repeats ignored", "application/json", R"({"other":{"a":1,"a":2},"clientId":"x"})",
       400},
      // The parser would skip the mark; the body is still not one JSON text.
      {"byte order mark", "application/json", "\xEF\xBB\xBF{}", 400},
  };
  for (const auto& c : cases) {
    std::vector<Header> headers = {auth()};
    // `headers` already holds the secret, so post_session adds no defaults and the missing content
    // type really is missing.
    if (!c.content_type.empty()) {
      headers.push_back({"Content-Type", c.content_type});
    }
    auto response = post_session(c.body, headers);
    EXPECT_EQ(response.result_int(), c.status) << c.name << ": " << response.body();
  }
  // The 400s that reached the handler are its own answer; the reader's differ.
  EXPECT_EQ(post_session(R"(["x"])").body(), "Invalid connection id");
  // This has the same 400 status as an unknown client, so only the text shows that the body was
  // refused before the handler looked up an id.
  EXPECT_NE(post_session(R"(["x","y"])").body(), "Invalid connection id");
}

// A value this deep would overflow the stack wherever it is copied or printed, and
// printing it pretty takes the square of its depth; the reader refuses it before any
// handler holds it.
TEST_F(FrontTest, DeeplyNestedBodiesAreRefusedAndTheServerServesOn) {
  // Gives `depth` opening brackets and as many closing ones: nested(3) is "[[[]]]". The text is
  // valid JSON of twice `depth` bytes, so depth alone is the ground for refusal.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  // In the last row the object itself is one level, so MAX_DEPTH - 1 arrays inside it make exactly
  // MAX_DEPTH. That body is accepted, and the 404 comes from the handler, which finds no such
  // session.
  const Case cases[] = {
      {"200,000 levels, 400 KB", nested(200'000), 400, "<reader>"},
      {"10,000 levels, 20 KB", nested(10'000), 400, "<reader>"},
      {"config 10,000 levels deep", R"({"config":)" + nested(10'000) + "}", 400, "<reader>"},
      {"at the bound", R"({"config":)" + nested(json_input::MAX_DEPTH - 1) + "}", 404,
       "Session not found"},
  };
  for (const auto& c : cases) {
    HttpClient client(server_.port());
    auto response =
        client.request("POST", "/refresh/no-such-session/start", {auth(), json_type()}, c.body);
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    if (c.answer == "<reader>") {
      // Only the fixed start of the message is compared, since what follows is detail that differs
      // with the body.
      EXPECT_TRUE(response.body().starts_with("Failed to parse the request body as JSON: "))
          << c.name << ": " << response.body();
    } else {
      EXPECT_EQ(response.body(), c.answer) << c.name;
    }
    // The connection and the server both serve on.
    EXPECT_EQ(client.request("POST", "/session", {auth(), json_type()}, R"(["x"])").body(),
              "Invalid connection id")
        << c.name;
  }
}

// A chunked request declares no total length up front, so the limit has to be applied to the bytes
// as they arrive.
TEST_F(FrontTest, ChunkedBodyOverLimitIsRefused) {
  HttpClient client(server_.port());
  std::string chunk(1024 * 1024, ' ');
  std::string raw = raw_request("POST", "/session",
                                {auth(), json_type(), {"Transfer-Encoding", "chunked"}}, "", false);
  char size_line[32];
  // Chunk sizes are written in hexadecimal without a prefix: 1,048,576 bytes becomes "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // Three chunks of 1 MiB make 3 MiB, and each single chunk is smaller than the whole.
  for (int i = 0; i < 3; ++i) {
    raw += size_line + chunk + "\r\n";
  }
  // The zero-sized chunk completes the message, so its size is the only thing left to refuse.
  raw += "0\r\n\r\n";
  EXPECT_EQ(client.send(raw).result_int(), 413);
}

// One request brings two answers on the same connection: the interim 100, then the real one. The
// second must be read separately, or the 100 would be taken for the result.
TEST_F(FrontTest, ClientWaitingForContinueGetsIt) {
  HttpClient client(server_.port());
  auto interim = client.request("POST", "/session",
                                {auth(), json_type(), {"Expect", "100-continue"}}, "[\"x\"]");
  EXPECT_EQ(interim.result_int(), 100);
  auto final_answer = client.read_response();
  EXPECT_EQ(final_answer.result_int(), 400);
  EXPECT_EQ(final_answer.body(), "Invalid connection id");
}

// A preflight, a success and a refusal share one client. The later answers can arrive only if the
// earlier ones left the connection open and were read to their exact end.
TEST_F(FrontTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string id = register_client("client-1");
  HttpClient client(server_.port());
  EXPECT_EQ(client.request("OPTIONS", "/session", {}).result_int(), 200);
  EXPECT_EQ(client.request("POST", "/session", {auth(), json_type()}, R"({"clientId":"client-1"})")
                .result_int(),
            200);
  EXPECT_EQ(client.request("POST", "/session", {auth(), json_type()}, "[\"nobody\"]").result_int(),
            400);
}

TEST_F(FrontTest, CreateSessionForUnknownClientLogsAndRefuses) {
  struct Case {
    std::string client_id;
    std::string known_ids;
  };
  ::testing::internal::CaptureStdout();
  auto none = post_session(R"({"clientId":"abc"})");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.result_int(), 400);
  EXPECT_EQ(none.body(), "Invalid connection id");
  EXPECT_EQ(header(none, bhttp::field::content_type), "text/plain; charset=utf-8");
  EXPECT_NE(out.find("[session] create_session: clientId='abc', known_ids=[]\n"), std::string::npos)
      << out;

  // Registered in lower case. The first two variants differ from it only in letter case and in a
  // trailing space, and both are refused, so ids are matched byte for byte.
  std::string id = register_client("6f1c2b1e-8d3a-4c5e-9f00-0123456789ab");
  struct Variant {
    std::string client_id;
    std::string logged;
  };
  // A client id cannot end its log line or fake another one.
  const Variant variants[] = {
      {"6F1C2B1E-8D3A-4C5E-9F00-0123456789AB", "6F1C2B1E-8D3A-4C5E-9F00-0123456789AB"},
      {id + " ", id + " "},
      {"a\n[session] create_session: clientId='x", R"(a\n[session] create_session: clientId=\'x)"},
  };
  for (const auto& variant : variants) {
    ::testing::internal::CaptureStdout();
    // dump() escapes the newline for JSON, and the server decodes it again, so the handler
    // receives a real line break.
    auto response = post_session(nlohmann::json{{"clientId", variant.client_id}}.dump());
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(response.result_int(), 400) << variant.client_id;
    // The entire output is compared, not searched, so an extra line would fail the test as well.
    EXPECT_EQ(out, "[session] create_session: clientId='" + variant.logged + "', known_ids=[\"" +
                       id + "\"]\n");
  }
  // The refused requests must leave no session behind. The lock is needed because the server is
  // still running.
  std::lock_guard lock(server_.state().sessions->mutex);
  EXPECT_TRUE(server_.state().sessions->map.empty());
}

// Path segments are percent-decoded before they are logged, so %0A arrives as a real newline and
// must be written as `\n`.
TEST_F(FrontTest, StartLogsPathSegmentsWithTheirControlCharactersEscaped) {
  register_client("client-1");
  auto made = post_session(R"({"clientId":"client-1"})");
  ASSERT_EQ(made.result_int(), 200);
  // A real session is needed for the second case to get past the session lookup and fail on the
  // missing config instead.
  std::string session_id = nlohmann::json::parse(made.body()).at("sessionId");
  struct Case {
    std::string target;
    int status;
    std::string log;
  };
  const Case cases[] = {
      {"/x%0Ay/a%0D%0Ab/start", 404,
       "[command] start_command: command=x\\ny, session_id=a\\r\\nb\n"
       "[command] session not found: a\\r\\nb\n"},
      {"/x%0Ay/" + session_id + "/start", 500,
       "[command] failed to prepare command: missing 'config' in body for command 'x\\ny'\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The body "[]" is valid JSON that holds no config. The first case stops earlier, at the
    // unknown session, so there it makes no difference.
    auto response = http_request(server_.port(), "POST", c.target, {auth(), json_type()}, "[]");
    std::string logged = ::testing::internal::GetCapturedStdout();
    // The two streams are joined, standard output first, so the expected text is found whichever
    // one the server writes to. A case with two lines still needs them next to each other in the
    // joined text.
    logged += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
  }
}

TEST_F(FrontTest, CreateSessionMakesANewSessionPerRequest) {
  std::string id = register_client("client-a");
  // Requires version digit 4 and a variant digit of 8, 9, a or b, in lower case throughout.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> made;
  // Both accepted body forms must work. The extra member holds a nested `clientId`, which must
  // neither count as a repeat nor replace the outer one.
  for (const std::string body :
       {R"({"clientId":"client-a","extra":[1,{"clientId":2}]})", R"(["client-a"])"}) {
    auto response = post_session(body);
    ASSERT_EQ(response.result_int(), 200) << response.body();
    EXPECT_EQ(header(response, bhttp::field::content_type), "application/json");
    auto parsed = nlohmann::json::parse(response.body());
    ASSERT_EQ(parsed.size(), 1u);
    std::string session_id = parsed.at("sessionId");
    EXPECT_TRUE(std::regex_match(session_id, uuid_v4)) << session_id;
    // Parsing would accept any spacing, so the exact text is checked too.
    EXPECT_EQ(response.body(), "{\"sessionId\":\"" + session_id + "\"}");
    made.push_back(session_id);
  }
  EXPECT_NE(made[0], made[1]);
  // Held to the end of the test, because `session` below refers into the map that the server
  // shares.
  std::lock_guard lock(server_.state().sessions->mutex);
  ASSERT_EQ(server_.state().sessions->map.size(), 2u);
  for (const auto& session_id : made) {
    const SessionState& session = server_.state().sessions->map.at(session_id);
    EXPECT_EQ(session.client_id, id);
    // Creating a session only records its client. The channels and the config path are still unset
    // at this point.
    EXPECT_FALSE(session.ws_tx || session.input_tx || session.resize_tx || session.config_path);
  }
}

TEST(DebugList, QuotesAndEscapesEachId) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a", "b\"c\\d\ne\x01"}), R"(["a", "b\"c\\d\ne\u{1}"])");
}

TEST(LogValue, EscapesWhatCouldEndOrFakeALine) {
  struct Case {
    std::string value;
    char quote;
    std::string logged;
  };
  // The quote argument names the mark that surrounds the value in its line, and only that mark is
  // escaped; with '\0' both kinds pass unchanged, as does UTF-8 text. Backslashes are doubled, so
  // a typed `\n` stays distinct from an escaped newline. The row that begins with a NUL gives its
  // length, 7, because the string would otherwise end at that first byte.
  const Case cases[] = {
      {"plain id-1 \xC3\xA9 \"q\" 'q'", '\0', "plain id-1 \xC3\xA9 \"q\" 'q'"},
      {"a\nb\r\tc", '\0', R"(a\nb\r\tc)"},
      {std::string("\0\x1b[31m\x7f", 7), '\0', R"(\0\u{1b}[31m\u{7f})"},
      {R"(back\slash)", '\0', R"(back\\slash)"},
      {"it's", '\'', R"(it\'s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_value(c.value, c.quote), c.logged) << c.value;
  }
}

}  // namespace
}  // namespace trovik::server
