// The main socket and the session sockets with a real WebSocket client over loopback.

#include "pty_result.hpp"
#include "server_fixture.hpp"

#include "server/session_send.hpp"
#include "server/ws_handler.hpp"
#include "support/environment.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace trovik::server {
namespace {

using namespace test_support;
namespace fs = std::filesystem;
using testing::read_file;

// A terminal whose far side the test reads raw, to see the input that reaches it.
struct InputProbe {
  // The pair and the input start unconnected; the body joins them once the terminal has its raw
  // settings.
  InputProbe() : pair(take(pty::open_pair({}))), input(std::make_shared<TerminalInput>()) {
    // Raw mode passes bytes on unchanged and at once. With the usual settings a "\r" would arrive
    // as "\n", and "line" would be held back until its line ended.
    termios raw{};
    tcgetattr(pair.terminal.fd(), &raw);
    cfmakeraw(&raw);
    tcsetattr(pair.terminal.fd(), TCSANOW, &raw);
    // The controller's write side moves into the input, so whatever is sent to the input comes out
    // at the terminal, where arrived() reads it.
    input->attach(pty::AsyncWriter(io.get_executor(), take(pair.controller.take_writer())));
  }
  // The session may still hold the input: its writer goes while its runtime is there.
  ~InputProbe() { input->close(); }
  // What has reached the terminal since the last look.
  std::string arrived() {
    // With a timeout of 0 poll does not wait: the loop takes what is there and ends as soon as
    // nothing is pending. A caller expecting more must call again and join the pieces.
    std::string bytes;
    char buffer[256];
    pollfd ready{pair.terminal.fd(), POLLIN, 0};
    while (poll(&ready, 1, 0) == 1) {
      ssize_t n = read(pair.terminal.fd(), buffer, sizeof buffer);
      // End of file and errors both end the look; bytes gathered before them are still returned.
      if (n <= 0) {
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  // Declared first, so it is built before the pair and the input and destroyed after them; the
  // attached writer uses its executor.
  asio::io_context io;
  pty::Pair pair;
  std::shared_ptr<TerminalInput> input;
};

// Each test gets its own running server. Sessions are put straight into the server's state instead
// of being made over HTTP, and the helpers lock the same mutexes as the server, whose handlers use
// these maps at the same time.
class WsTest : public ::testing::Test {
 protected:
  ~WsTest() override {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A session whose latest run made `dir` (none: no tool run yet); `keep_dir` false stands
  // for a run that has removed its directory since.
  std::string make_session(std::string client_id = "some-client",
                           std::shared_ptr<const ConfigDir> dir = nullptr, bool keep_dir = true) {
    // The number keeps twelve digits, so ids have the shape of a UUID: the first ends in
    // 100000000000, the next in 100000000001. The letters in the fixed part matter to the tests
    // that look up an upper-case copy.
    std::string id = "0d9f3c1a-2b4e-4f6a-8c7d-" + std::to_string(100000000000 + counter_++);
    SessionState session;
    session.client_id = std::move(client_id);
    if (dir) {
      // The path is set even when the directory handle is not. That keeps two states apart: a
      // session without any config path, and one whose path is known but whose directory is gone.
      session.config_path = dir->path / "trovik.jsonc";
      session.config_dir = keep_dir ? dir : nullptr;
    }
    std::lock_guard lock(sessions()->mutex);
    sessions()->map.insert_or_assign(id, std::move(session));
    return id;
  }

  const Sessions& sessions() { return server_.state().sessions; }

  // Runs f with the sessions locked and returns its result by value, so no reference leaves the
  // lock. An unknown id throws from at(). f should not call helpers that lock the sessions again.
  template <class F>
  auto with_session(const std::string& id, F f) {
    std::lock_guard lock(sessions()->mutex);
    return f(sessions()->map.at(id));
  }

  bool main_conn_registered(const std::string& client_id) {
    std::lock_guard lock(server_.state().main_conns->mutex);
    return server_.state().main_conns->map.count(client_id) != 0;
  }

  // Waits until a session socket is attached and gives its identity.
  QueueSender<WsMessage>::Identity attached(const std::string& id) {
    // Each try takes and releases the lock, which leaves the server room to attach the socket
    // between tries.
    EXPECT_TRUE(wait_until(
        [&] { return with_session(id, [](SessionState& s) { return s.ws_tx.has_value(); }); }));
    return with_session(id, [](SessionState& s) { return s.ws_tx->identity(); });
  }

  RunningServer server_;
  // The process id keeps test programs running side by side out of each other's directory.
  fs::path dir_ = fs::temp_directory_path() / ("trovik-ws-test-" + std::to_string(::getpid()));
  int counter_ = 0;
};

TEST_F(WsTest, SubprotocolMustBeExactlyTheSecret) {
  const std::string secret = TEST_SECRET;
  std::string session_id = make_session();
  struct Case {
    std::string name;
    std::vector<std::string> protocol_lines;
  };
  const Case cases[] = {
      {"missing", {}},
      {"list with the secret first", {secret + ", other"}},
      {"list with the secret last", {"other, " + secret}},
      {"other letter case", {"s" + secret.substr(1)}},
      {"trailing space", {secret + " "}},
      {"only the first line counts", {"wrong", secret}},
  };
  // The session exists, so on both paths the secret is the only thing wrong with the request.
  for (const std::string& target : std::vector<std::string>{"/ws", "/ws/session/" + session_id}) {
    for (const auto& c : cases) {
      auto headers = upgrade_headers();
      // Each entry becomes a header line of its own. The last case therefore sends two lines, and
      // the secret in the second does not make up for the wrong first one.
      for (const auto& line : c.protocol_lines) {
        headers.push_back({"Sec-WebSocket-Protocol", line});
      }
      auto response = http_request(server_.port(), "GET", target, headers);
      EXPECT_EQ(response.result_int(), 401) << target << ": " << c.name;
      EXPECT_EQ(response.body(), "Unauthorized") << target << ": " << c.name;
    }
  }
  // A refused upgrade must leave nothing behind in the connection map either.
  std::lock_guard lock(server_.state().main_conns->mutex);
  EXPECT_TRUE(server_.state().main_conns->map.empty());
}

// With a wrong secret an unknown session gives 401, just as an existing one does in the test
// above, so the answer does not reveal which ids exist. Only a caller with the secret gets the
// 404.
TEST_F(WsTest, SessionSocketChecksTheSecretBeforeTheSession) {
  std::string id = make_session();
  std::string upper = id;
  for (char& c : upper) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string target;
    std::string protocol;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/ws/session/no-such-session", "wrong", 401, "Unauthorized"},
      {"/ws/session/no-such-session", TEST_SECRET, 404, "Session not found"},
      {"/ws/session/" + upper, TEST_SECRET, 404, "Session not found"},
  };
  for (const auto& c : cases) {
    auto headers = upgrade_headers();
    headers.push_back({"Sec-WebSocket-Protocol", c.protocol});
    headers.push_back({"Origin", "http://localhost:3000"});
    auto response = http_request(server_.port(), "GET", c.target, headers);
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    EXPECT_EQ(response.body(), c.body) << c.target;
    EXPECT_EQ(response[bhttp::field::access_control_allow_origin], "http://localhost:3000");
  }
  // A percent-encoded id is decoded before the lookup.
  std::string encoded = id;
  // Only the first dash is replaced, giving "0d9f3c1a%2D2b4e-...", which matches the stored id
  // only after decoding.
  encoded.replace(encoded.find('-'), 1, "%2D");
  WsClient client(server_.port(), "/ws/session/" + encoded, TEST_SECRET);
  EXPECT_TRUE(client.upgraded());
}

TEST_F(WsTest, MainSocketAnnouncesItsRegisteredClientId) {
  ::testing::internal::CaptureStdout();
  // Standard output is already being captured at this point, so the registration line printed for
  // this connection is caught.
  WsClient first(server_.port(), "/ws", TEST_SECRET);
  ASSERT_TRUE(first.upgraded());
  const auto& response = first.handshake_response();
  EXPECT_EQ(response[bhttp::field::sec_websocket_protocol], TEST_SECRET);
  EXPECT_EQ(response[bhttp::field::access_control_allow_origin], "http://localhost:3000");
  EXPECT_EQ(response[bhttp::field::access_control_expose_headers],
            "access-control-allow-private-network");

  auto opened = first.next_frame();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, Frame::Kind::Text);
  // The whole text is matched, so the frame must be compact with its keys in sorted order. The id
  // must be a version 4 UUID: a 4 opens the third group and one of 8, 9, a or b the fourth. Group
  // 1 is the id, group 2 the timestamp.
  const std::regex shape(
      R"re(\{"data":\{"clientId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","startTimestamp":"([^"]+)"\},"key":"opened"\})re");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(opened->data, parts, shape)) << opened->data;
  std::string client_id = parts[1];
  EXPECT_EQ(parts[2], format_start_timestamp(server_.state().started_at));
  // Registered before "opened" went out, so a session can be made at once.
  EXPECT_TRUE(main_conn_registered(client_id));
  auto made = http_request(server_.port(), "POST", "/session", {auth(), json_type()},
                           nlohmann::json{{"clientId", client_id}}.dump());
  EXPECT_EQ(made.result_int(), 200) << made.body();

  // A second connection gets an id of its own but the same timestamp, because that one tells when
  // the server started, not when the socket opened.
  WsClient second(server_.port(), "/ws", TEST_SECRET);
  auto second_opened = second.next_frame();
  ASSERT_TRUE(second_opened);
  auto second_json = nlohmann::json::parse(second_opened->data);
  EXPECT_NE(second_json["data"]["clientId"], client_id);
  EXPECT_EQ(second_json["data"]["startTimestamp"], parts[2].str());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ws] main connection registered: clientId=" + client_id + "\n"),
            std::string::npos)
      << out;

  first.close();
  // The server notices the close in its own time, so the removal is waited for rather than checked
  // once.
  EXPECT_TRUE(wait_until([&] { return !main_conn_registered(client_id); }));
  // Sessions outlive their client.
  std::lock_guard lock(sessions()->mutex);
  // The one session left is the one made by the POST above.
  EXPECT_EQ(sessions()->map.size(), 1u);
}

TEST_F(WsTest, UpdateConfigRepliesForEachRequest) {
  auto made = make_config_dir(dir_);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ConfigDir>>(made));
  auto dir = std::get<std::shared_ptr<const ConfigDir>>(made);
  fs::path config = dir->path / "trovik.jsonc";
  std::string with_file = make_session("another-client", dir);
  std::string without_file = make_session();
  // This session has a config path but no directory handle, which is what leads to the "No such
  // file or directory" reply below.
  std::string gone_dir = make_session("c", dir, false);
  std::string upper = with_file;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }

  MainSocket main = open_main(server_.port());
  WsClient& client = *main.ws;
  struct Case {
    nlohmann::json request;
    std::string reply;
    std::optional<std::string> file;  // the file's content afterwards, when checked
  };
  // The cases run in order on one socket. Replies have sorted keys and repeat the session id as it
  // was sent, or "" when it was absent. The R"x( form is needed where the text itself contains )"
  // after "os error 2", which would end a plain raw string early.
  const Case cases[] = {
      {{{"key", "update-config"}, {"config", "x"}},
       R"({"error":"session not found: ","key":"update-config-response","sessionId":"","success":false})",
       std::nullopt},
      {{{"key", "update-config"}, {"sessionId", upper}, {"config", "x"}},
       R"({"error":"session not found: )" + upper +
           R"(","key":"update-config-response","sessionId":")" + upper + R"(","success":false})",
       std::nullopt},
      {{{"key", "update-config"}, {"sessionId", without_file}, {"config", "x"}},
       R"({"error":"no config file path for session","key":"update-config-response","sessionId":")" +
           without_file + R"(","success":false})",
       std::nullopt},
      {{{"key", "update-config"}, {"sessionId", gone_dir}, {"config", "x"}},
       R"x({"error":"No such file or directory (os error 2)","key":"update-config-response","sessionId":")x" +
           gone_dir + R"(","success":false})",
       std::nullopt},
      {{{"sessionId", with_file},
        {"config", "{\n  \"a\": \"\xC3\xA9\"\n}"},
        {"key", "update-config"}},
       R"({"error":"","key":"update-config-response","sessionId":")" + with_file +
           R"(","success":true})",
       "{\n  \"a\": \"\xC3\xA9\"\n}"},
      // A config that is no string counts as the empty text.
      {{{"key", "update-config"}, {"sessionId", with_file}, {"config", {{"a", 1}}}, {"x", 1}},
       R"({"error":"","key":"update-config-response","sessionId":")" + with_file +
           R"(","success":true})",
       ""},
  };
  for (const auto& c : cases) {
    client.send_text(c.request.dump());
    auto reply = client.next_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Frame::Kind::Text);
    EXPECT_EQ(reply->data, c.reply);
    // The file is read right after the reply, so the write must be finished before the reply goes
    // out. The first success stores the two bytes of the accented letter unchanged; the second
    // leaves the file empty.
    if (c.file) {
      EXPECT_EQ(read_file(config), *c.file);
    }
  }

  // Frames that are no known message get no reply: the next reply answers the last one.
  nlohmann::json valid = {{"key", "update-config"}, {"sessionId", with_file}, {"config", "v"}};
  // This request would be valid as a text frame. Were binary frames handled too, it would write
  // "v" and send a reply ahead of the one expected below.
  client.send_binary(valid.dump());
  client.send_text("not json");
  client.send_text("[1,2]");
  client.send_text(R"({"key":5})");
  client.send_text(R"({"key":"Update-Config","sessionId":"x"})");
  // Nested too deep to be taken as JSON at all.
  client.send_text(R"({"key":"update-config","sessionId":"deep","x":)" + std::string(200'000, '[') +
                   std::string(200'000, ']') + "}");
  client.send_text(R"({"key":"update-config","sessionId":"last"})");
  auto reply = client.next_frame();
  ASSERT_TRUE(reply);
  // The id "last" names no session, so its reply is an error, but it still carries the id. A reply
  // to an earlier frame would have come first and failed this check.
  EXPECT_NE(reply->data.find(R"("sessionId":"last")"), std::string::npos) << reply->data;
  // The file is still empty from the last case of the table, so "v" was not written.
  EXPECT_EQ(read_file(config), "");
}

TEST_F(WsTest, UpdateConfigWritesOnlyIntoTheDirectoryItsRunMade) {
  fs::create_directories(dir_);
  // This file lies outside the run's own directory, and the links below point at it. A write that
  // followed one of them would replace its "mine".
  fs::path victim = dir_ / "victim";
  struct Case {
    const char* name;
    // Given the run's directory, leaves what another local user might put in its place.
    std::function<void(const fs::path&)> replace;
    std::string error;
  };
  // In the first two cases a trovik.jsonc exists again under the old path, so opening by path
  // would find it. The "No such file" error shows that the write goes to the directory the run
  // made, which has been removed. In the third the directory is the same, and opening the link
  // itself is refused.
  const Case cases[] = {
      {"directory made again with the file as a link",
       [&](const fs::path& made) {
         fs::remove_all(made);
         fs::create_directory(made);
         fs::create_symlink(victim, made / "trovik.jsonc");
       },
       "No such file or directory (os error 2)"},
      {"directory made again with a file of its own",
       [&](const fs::path& made) {
         fs::remove_all(made);
         fs::create_directory(made);
         std::ofstream(made / "trovik.jsonc") << "theirs";
       },
       "No such file or directory (os error 2)"},
      {"the file replaced by a link",
       [&](const fs::path& made) {
         fs::remove(made / "trovik.jsonc");
         fs::create_symlink(victim, made / "trovik.jsonc");
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  MainSocket main = open_main(server_.port());
  WsClient& client = *main.ws;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, so one case cannot spoil the check of the next.
    std::ofstream(victim) << "mine";
    auto made = make_config_dir(dir_);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ConfigDir>>(made));
    auto dir = std::get<std::shared_ptr<const ConfigDir>>(made);
    // A result that tests false means the write succeeded. The file has to exist before the third
    // case can replace it.
    ASSERT_FALSE(write_config_file(*dir, "{}", 0600));
    std::string id = make_session("c", dir);
    c.replace(dir->path);

    client.send_text(
        nlohmann::json{{"key", "update-config"}, {"sessionId", id}, {"config", "secret"}}.dump());
    auto reply = client.next_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->data), nlohmann::json({{"error", c.error},
                                                                  {"key", "update-config-response"},
                                                                  {"sessionId", id},
                                                                  {"success", false}}));
    EXPECT_EQ(read_file(victim), "mine");
    // Where the path is now a link this reads the victim through it and gets "mine"; in the second
    // case it reads "theirs".
    EXPECT_NE(read_file(dir->path / "trovik.jsonc"), "secret");
  }
}

TEST_F(WsTest, TerminateExitsWithZeroOnlyForTheExactKey) {
  MainSocket main = open_main(server_.port());
  WsClient& client = *main.ws;
  const std::string& client_id = main.client_id;
  client.send_text(R"({"key":"Terminate"})");
  client.send_text(R"({"key":"TERMINATE"})");
  // Frames are handled in the order sent, so once the ping is answered both misspelt requests have
  // been dealt with. Without it the empty list might only mean that they had not been read yet.
  client.ping_roundtrip();
  EXPECT_TRUE(server_.app().codes().empty());
  client.send_text(R"({"extra":true,"key":"terminate"})");
  // The list must equal {0}, so one exit request with code 0 is expected. The extra field in the
  // message does no harm.
  EXPECT_TRUE(wait_until([&] { return server_.app().codes() == std::vector<int>{0}; }));
  // The reader ends right after the request, which unregisters the connection.
  EXPECT_TRUE(wait_until([&] { return !main_conn_registered(client_id); }));
}

TEST_F(WsTest, PageCloseFrameEndsTheSocketWhileTheConnectionStaysOpen) {
  std::string id = make_session();
  struct Case {
    std::string path;
    std::function<bool()> ended;  // whether the socket's handling has ended
  };
  std::string client_id;
  // The lambdas hold client_id by reference because it is filled in only once the socket is
  // registered. The test for an empty id keeps the first one from reporting an end before there
  // was a beginning.
  const Case cases[] = {
      {"/ws", [&] { return !client_id.empty() && !main_conn_registered(client_id); }},
      {"/ws/session/" + id,
       [&] { return with_session(id, [](SessionState& s) { return !s.ws_tx.has_value(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A raw client: the upgrade, then a masked close frame with no payload, and the TCP
    // connection kept open.
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve("localhost", std::to_string(server_.port())));
    std::vector<Header> headers = upgrade_headers();
    headers.push_back({"Sec-WebSocket-Protocol", TEST_SECRET});
    asio::write(socket, asio::buffer(raw_request("GET", c.path, headers)));
    asio::streambuf received;
    // read_until may take in more than the headers, such as the start of the "opened" frame, so
    // only the beginning of the text is compared.
    asio::read_until(socket, received, "\r\n\r\n");
    std::string head(asio::buffers_begin(received.data()), asio::buffers_end(received.data()));
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    if (c.path == "/ws") {
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(server_.state().main_conns->mutex);
        // The server is new for this test, so the single entry must be this connection, and its
        // key is the client id.
        if (server_.state().main_conns->map.size() == 1) {
          client_id = server_.state().main_conns->map.begin()->first;
        }
        return !client_id.empty();
      }));
    } else {
      attached(id);
    }
    // 0x88 is a final frame with opcode 8, close. 0x80 sets the mask bit with length 0, and the
    // four mask bytes that follow have nothing to cover.
    const unsigned char close_frame[] = {0x88, 0x80, 0x01, 0x02, 0x03, 0x04};
    asio::write(socket, asio::buffer(close_frame));
    EXPECT_TRUE(wait_until(c.ended, std::chrono::seconds(3)));
  }
}

// A masked text frame as a client sends it.
std::string client_text_frame(const std::string& payload) {
  // Frames from a client must be masked: byte i of the payload is XORed with mask byte i % 4.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  // 0x81 is a final text frame. The length shares its byte with the mask bit, so payloads must
  // stay at 125 bytes or fewer; 126 and 127 announce a longer length field. The 19 bytes of
  // {"key":"terminate"} give 0x80 | 19 = 0x93.
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return frame;
}

TEST_F(WsTest, FramesSentWithTheOpeningRequestAreReadFirst) {
  std::vector<Header> headers = upgrade_headers();
  headers.push_back({"Sec-WebSocket-Protocol", TEST_SECRET});
  // One write: the frame may arrive in the same segment as the request.
  HttpClient client(server_.port());
  // Reading the request can pull in the frame's bytes as well. They have to be passed on to the
  // WebSocket reader, or the terminate request would be lost and the exit code would not appear.
  auto response =
      client.send(raw_request("GET", "/ws", headers) + client_text_frame(R"({"key":"terminate"})"));
  EXPECT_EQ(response.result_int(), 101);
  EXPECT_TRUE(wait_until([&] { return server_.app().codes() == std::vector<int>{0}; }));
}

TEST_F(WsTest, MainQueueCarriesMessagesPushedFromOtherThreads) {
  MainSocket main = open_main(server_.port());
  WsClient& client = *main.ws;
  const std::string& client_id = main.client_id;
  // The sender is copied under the lock, and the pushes then run without holding it.
  auto tx = [&] {
    std::lock_guard lock(server_.state().main_conns->mutex);
    return server_.state().main_conns->map.at(client_id).tx;
  }();
  std::thread pusher([tx] {
    for (int i = 0; i < 3; ++i) {
      tx.push(WsMessage{WsMessage::Kind::Text, std::to_string(i)});
    }
  });
  // All three messages are queued before the first is read, and they must come out in the order 0,
  // 1, 2.
  pusher.join();
  for (int i = 0; i < 3; ++i) {
    auto frame = client.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, std::to_string(i));
  }
}

TEST_F(WsTest, SessionSocketReceivesARunsFramesInOrder) {
  std::string id = make_session();
  // Output for a session without a socket is dropped, not kept: the first frame the client reads
  // below is "abc".
  send_session_output(sessions(), id, "lost: nobody attached");
  WsClient client(server_.port(), "/ws/session/" + id, TEST_SECRET);
  ASSERT_TRUE(client.upgraded());
  EXPECT_EQ(client.handshake_response()[bhttp::field::sec_websocket_protocol], TEST_SECRET);
  // Without this wait the first output could be sent before the socket is attached and be dropped
  // in the same way.
  attached(id);

  // Because 7 is odd, i * 7 runs through all 256 byte values in every 256 steps. The block thus
  // holds zeros and bytes that are not valid UTF-8, which a text frame could not carry.
  std::string big(4096, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
  }
  std::thread runner([&] {
    send_session_output(sessions(), id, "abc");
    send_session_output(sessions(), id, big);
    send_session_text(sessions(), id, session_end_text(1));
    // Closing is a coroutine and needs a context to run on; run() returns once it has finished.
    asio::io_context io;
    asio::co_spawn(io, close_session_socket(sessions(), id), asio::detached);
    io.run();
  });
  // The runner is joined before the test takes a single frame, so neither the sends nor the close
  // may depend on the test having taken them.
  runner.join();

  auto first = client.next_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Frame::Kind::Binary);
  EXPECT_EQ(first->data, "abc");
  auto second = client.next_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Frame::Kind::Binary);
  EXPECT_EQ(second->data, big);
  auto end = client.next_frame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Frame::Kind::Text);
  EXPECT_EQ(end->data, "\x1b[34mSession ended exit code 1\x1b[0m");
  auto close = client.next_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Frame::Kind::Close);
  // The close frame carries no status code.
  EXPECT_EQ(close->close_code, bws::close_code::none);
  // After the closing handshake the session is detached.
  EXPECT_TRUE(wait_until(
      [&] { return with_session(id, [](SessionState& s) { return !s.ws_tx.has_value(); }); }));
}

// A page starts its command as soon as its session socket is open: by then the socket
// is attached, so output sent at that moment reaches it (and none is lost to a socket
// that the server has answered but not yet attached).
TEST_F(WsTest, SessionSocketIsAttachedOnceItsOpeningIsAnswered) {
  // A gap between the answer and the attachment would show only now and then, so the sequence is
  // repeated with a new session each time.
  for (int i = 0; i < 50; ++i) {
    std::string id = make_session();
    WsClient client(server_.port(), "/ws/session/" + id, TEST_SECRET);
    ASSERT_TRUE(client.upgraded());
    // This looks once and does not wait as attached() does; waiting would hide the very gap the
    // test is after.
    EXPECT_TRUE(with_session(id, [](SessionState& s) { return s.ws_tx.has_value(); })) << i;
    send_session_output(sessions(), id, "at once");
    auto frame = client.next_frame();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->data, "at once");
  }
}

TEST_F(WsTest, NewerSessionSocketTakesOverOutputWhileOlderStaysOpenForInput) {
  std::string id = make_session();
  WsClient older(server_.port(), "/ws/session/" + id, TEST_SECRET);
  auto older_queue = attached(id);
  WsClient newer(server_.port(), "/ws/session/" + id, TEST_SECRET);
  // The newer socket replaces the sender stored in the session. Having some sender is not enough
  // here, because the older one was already there; it has to be a different queue.
  ASSERT_TRUE(wait_until([&] {
    return with_session(id, [&](SessionState& s) { return s.ws_tx && !older_queue.is(*s.ws_tx); });
  }));

  send_session_output(sessions(), id, "to the newer");
  auto frame = newer.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, "to the newer");

  // Input before any run has no queue to go to and is dropped.
  older.send_text("early");
  // The ping makes sure "early" has been handled before the probe is connected. Otherwise it could
  // still reach the probe and turn up in front of the expected input.
  older.ping_roundtrip();
  InputProbe probe;
  with_session(id, [&](SessionState& s) { s.input_tx = probe.input; });
  older.send_binary("\r");
  older.ping_roundtrip();  // two sockets keep no order between them
  newer.send_text("line\r");
  // Terminal input can arrive in pieces, so they are joined until all 6 bytes are there: one for
  // "\r" and five for "line\r". Binary and text frames alike reach the terminal as plain bytes.
  std::string got;
  EXPECT_TRUE(wait_until([&] {
    got += probe.arrived();
    return got.size() >= 6;
  }));
  EXPECT_EQ(got, "\rline\r");

  // The older socket's handling ended without touching the newer one's attachment.
  older.ping_roundtrip();
  // Anything sent to the older socket would have come in before the answer to the ping, so an
  // empty buffer shows that the output went to the newer one alone.
  EXPECT_EQ(older.buffered_frames(), 0u);
  // When a socket ends it may detach only its own queue. If it cleared the session's sender
  // without comparing, the output sent next would be dropped.
  older.close();
  send_session_output(sessions(), id, "still the newer");
  frame = newer.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, "still the newer");
}

TEST(StartTimestamp, ShowsOnlyTheDigitsTheFractionNeeds) {
  using namespace std::chrono;
  const sys_days day = year{2026} / March / 1;
  const auto base = day + hours{9} + minutes{15} + seconds{42};
  struct Case {
    nanoseconds fraction;
    std::string expected;
  };
  // The fraction grows in groups of three digits: none, then 3, 6 or 9. So 120 ms gives ".120"
  // rather than ".12", 123450 us keeps its last zero, and 5 ns needs all nine digits.
  const Case cases[] = {
      {nanoseconds{0}, "2026-03-01T09:15:42+00:00"},
      {milliseconds{120}, "2026-03-01T09:15:42.120+00:00"},
      {microseconds{1}, "2026-03-01T09:15:42.000001+00:00"},
      {microseconds{123450}, "2026-03-01T09:15:42.123450+00:00"},
      {nanoseconds{5}, "2026-03-01T09:15:42.000000005+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_start_timestamp(base + c.fraction), c.expected);
  }
}

TEST(ControlMessage, CompactSortedAndEscapedAsTheSocketNeeds) {
  // The keys are given out of order to show the sorting. Control characters below 0x20 are
  // escaped, in short form where JSON has one, while 0x7f, the UTF-8 bytes and the slash go out as
  // they are.
  nlohmann::json message = {
      {"success", true},
      {"key", "k"},
      {"data", {{"updated", std::string("q\"b\\n\n\r\t\b\f\x01\x1f\x7f\xC3\xA9/")}}}};
  EXPECT_EQ(control_message_text(message),
            "{\"data\":{\"updated\":\"q\\\"b\\\\n\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xC3\xA9/\"},"
            "\"key\":\"k\",\"success\":true}");
}

}  // namespace
}  // namespace trovik::server
