// Terminal runs over real loopback sockets: the page's whole road from the main socket to
// the finish message, command start and resize answers, and what runs leave behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace trovik::server {
namespace {

using namespace test_support;
namespace fs = std::filesystem;
using nlohmann::json;
using open_sockets::open_fd_count;

const std::string FAKE_TROVIK = TROVIK_FIXTURES_DIR "/fake-trovik";

std::string end_text(int code) {
  return "\x1b[34mSession ended exit code " + std::to_string(code) + "\x1b[0m";
}

std::vector<std::string> args_seen(const std::string& output) {
  std::vector<std::string> args;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg=")) {
      args.push_back(line.substr(4, line.size() - 5));  // without "\r"
    }
  }
  return args;
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Children of this process that have ended but were never waited for.
std::size_t zombie_children() {
  std::size_t zombies = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) {
      continue;
    }
    // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    zombies += state == "Z" && ppid == me;
  }
  return zombies;
}

class CommandRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("trovik-road-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("TMPDIR", root_.c_str(), 1);
    setenv("SHELL", "/bin/bash", 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  HttpResponse start(const std::string& word, const std::string& session_id,
                     const std::string& body) {
    return http_request(server_.port(), "POST", "/" + word + "/" + session_id + "/start",
                        {auth(), json_type()}, body);
  }

  HttpResponse resize(const std::string& session_id, const std::string& body) {
    return http_request(server_.port(), "POST", "/resize/" + session_id, {auth(), json_type()},
                        body);
  }

  // Output until `marker` has arrived at or after `from`.
  void output_until(WsClient& session, std::string& output, std::string_view marker,
                    std::size_t from = 0) {
    while (output.find(marker, from) == std::string::npos) {
      auto frame = session.next_frame();
      ASSERT_TRUE(frame) << "waiting for " << marker << " in " << output;
      ASSERT_EQ(frame->kind, Frame::Kind::Binary) << frame->data;
      output += frame->data;
    }
  }

  struct Ended {
    std::string output;
    Frame end;
    Frame close;
    std::string finish;
  };

  // The rest of a run: its output frames, the end text, the close frame, and the finish
  // message on the main socket.
  Ended run_to_end(WsClient& session, WsClient& main, std::string output = {}) {
    Ended ended;
    ended.output = std::move(output);
    for (;;) {
      auto frame = session.next_frame();
      if (!frame) {
        ADD_FAILURE() << "no end text after " << ended.output;
        return ended;
      }
      if (frame->kind != Frame::Kind::Binary) {
        ended.end = *frame;
        break;
      }
      EXPECT_GE(frame->data.size(), 1u);
      EXPECT_LE(frame->data.size(), 4096u);
      ended.output += frame->data;
    }
    EXPECT_EQ(ended.end.kind, Frame::Kind::Text);
    auto close = session.next_frame();
    EXPECT_TRUE(close && close->kind == Frame::Kind::Close);
    if (close) {
      ended.close = *close;
    }
    auto finish = main.next_frame();
    EXPECT_TRUE(finish && finish->kind == Frame::Kind::Text);
    ended.finish = finish ? finish->data : "";
    return ended;
  }

  bool temp_dirs_gone() {
    return wait_until([&] { return fs::is_empty(root_); });
  }

  fs::path root_;
  RunningServer server_{{.trovik_bin = FAKE_TROVIK}};
};

TEST_F(CommandRoadTest, TerminalRoadFromMainSocketToFinish) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  auto session = open_session(server_.port(), session_id);
  ASSERT_EQ(start("terminal", session_id, "{}").result_int(), 204);

  session->send_text("echo h\"\"i\r");
  std::string output;
  output_until(*session, output, "hi\r\n");
  auto exit_typed = std::chrono::steady_clock::now();
  session->send_binary("exit\r");
  Ended ended = run_to_end(*session, *main.ws, output);

  EXPECT_EQ(ended.end.data, end_text(0));
  // The end text follows the shell's exit, so the pause before the close frame shows
  // from there however late the client reads the end text.
  EXPECT_GE(ended.close.received_at - exit_typed, std::chrono::milliseconds(100));
  EXPECT_EQ(ended.finish, R"({"data":{},"key":"finish:)" + session_id + R"(","success":true})");
  std::lock_guard lock(server_.state().sessions->mutex);
  EXPECT_FALSE(server_.state().sessions->map[session_id].config_path);
}

TEST_F(CommandRoadTest, ToolCommandsGetTheirArgumentsAndReturnTheFile) {
  struct Case {
    std::string word;
    json body;
    std::vector<std::string> args;  // "FILE" stands for the configuration file
    int code;
    json data;
  };
  const Case cases[] = {
      {"import",
       {{"config", {{"fakeWrite", "new text"}}},
        {"type", "some_specific"},
        {"resourceTypes", {"users", 7, "files; rm -rf ~"}}},
       {"import", "users", "files; rm -rf ~", "--updateExisting", "-p", "FILE"},
       0,
       {{"updated", "new text"}}},
      {"init",
       {{"includeSensitive", true}},
       {"init", "-p", "FILE", "--skipBanner", "--includeSensitive"},
       0,
       {{"updated", "[]"}}},
      {"refresh",
       {{"config", {{"fakeExit", 2}}}},
       {"refresh", "-p", "FILE"},
       1,
       {{"updated", "{\n  \"fakeExit\": 2\n}"}}},
      {"refresh",
       {{"config", {{"fakeSignal", "KILL"}}}},
       {"refresh", "-p", "FILE"},
       1,
       {{"updated", "{\n  \"fakeSignal\": \"KILL\"\n}"}}},
      {"import",
       {{"config", {{"fakeGarble", true}}}},
       {"import", "--updateExisting", "-p", "FILE"},
       0,
       json::object()},
      {"apply", {{"config", {{"fakeWrite", "x"}}}}, {"apply", "-p", "FILE"}, 0, json::object()},
  };
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.body.dump());
    auto session = open_session(server_.port(), session_id);
    ASSERT_EQ(start(c.word, session_id, c.body.dump()).result_int(), 204);
    Ended ended = run_to_end(*session, *main.ws);

    std::vector<std::string> args = args_seen(ended.output);
    auto p = std::find(args.begin(), args.end(), "-p");
    ASSERT_TRUE(p != args.end() && p + 1 != args.end()) << ended.output;
    fs::path file = *(p + 1);
    std::vector<std::string> expected = c.args;
    std::replace(expected.begin(), expected.end(), std::string("FILE"), file.string());
    EXPECT_EQ(args, expected);
    EXPECT_EQ(file.filename(), "trovik.jsonc");
    EXPECT_EQ(file.parent_path().parent_path(), root_);
    {
      std::lock_guard lock(server_.state().sessions->mutex);
      EXPECT_EQ(server_.state().sessions->map[session_id].config_path, file);
    }
    EXPECT_EQ(ended.end.data, end_text(c.code));
    EXPECT_EQ(json::parse(ended.finish),
              json({{"data", c.data}, {"key", "finish:" + session_id}, {"success", c.code == 0}}));
    EXPECT_TRUE(temp_dirs_gone());
  }
}

TEST_F(CommandRoadTest, LongOutputArrivesAsFramesOfTheExactStream) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  auto session = open_session(server_.port(), session_id);
  ASSERT_EQ(start("apply", session_id, R"({"config":{"fakeCount":5000}})").result_int(), 204);
  std::string expected;
  for (int i = 1; i <= 5000; ++i) {
    expected += (i > 1 ? "," : "") + std::to_string(i);
  }
  Ended ended = run_to_end(*session, *main.ws);
  EXPECT_TRUE(
      ended.output.ends_with("config={\r\n  \"fakeCount\": 5000\r\n}\r\n" + expected + "\r\n"))
      << ended.output.substr(0, 300);
  EXPECT_EQ(ended.end.data, end_text(0));
}

TEST_F(CommandRoadTest, InputAndResizesRightAfterTheStartAreAppliedInOrder) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  auto session = open_session(server_.port(), session_id);
  EXPECT_EQ(resize(session_id, R"({"cols":10,"rows":5})").result_int(), 204);  // no run yet
  ASSERT_EQ(start("terminal", session_id, "{}").result_int(), 204);
  session->send_text("stty -echo; PS1=; echo o\"\"ne\r");
  ASSERT_EQ(resize(session_id, R"({"cols":100,"rows":30})").result_int(), 204);
  session->send_text("echo t\"\"wo\r");
  ASSERT_EQ(resize(session_id, "[120, 40]").result_int(), 204);
  std::string output;
  output_until(*session, output, "one\r\n");
  output_until(*session, output, "two\r\n", output.find("one\r\n"));

  // The resize thread runs on its own, so ask until the last size shows; the sizes seen
  // must never go back.
  const std::vector<std::string> order = {"24 80", "30 100", "40 120"};
  std::size_t last = 0;
  for (int attempt = 0; attempt < 200 && last < 2; ++attempt) {
    std::size_t from = output.size();
    session->send_text("stty size\r");
    // The shell wraps its reply in bracketed-paste switches; the size is the digits line.
    static const std::regex size_line("([0-9]+ [0-9]+)\r\n");
    std::smatch match;
    std::string reply;
    while (!std::regex_search(reply = output.substr(from), match, size_line)) {
      output_until(*session, output, "\r\n", output.size());
    }
    std::string size = match[1];
    auto found = std::find(order.begin(), order.end(), size);
    ASSERT_NE(found, order.end()) << size;
    ASSERT_GE(static_cast<std::size_t>(found - order.begin()), last);
    last = static_cast<std::size_t>(found - order.begin());
  }
  EXPECT_EQ(last, 2u);
  session->send_text("exit\r");
  EXPECT_EQ(run_to_end(*session, *main.ws).end.data, end_text(0));
}

TEST_F(CommandRoadTest, SecondStartOnASessionEndsBothRunsWithTheirOwnMessages) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  auto session = open_session(server_.port(), session_id);
  fs::path go = root_.parent_path() / ("trovik-road-go-" + std::to_string(getpid()));
  fs::remove(go);
  json first = {{"fakeWaitFor", go.string()}, {"fakeWrite", "first"}};
  ASSERT_EQ(start("import", session_id, json{{"config", first}}.dump()).result_int(), 204);
  std::string output;
  output_until(*session, output, "config=");
  ASSERT_EQ(start("refresh", session_id, R"({"config":{"fakeEcho":true,"fakeWrite":"second"}})")
                .result_int(),
            204);
  output_until(*session, output, "\"fakeEcho\": true");
  session->send_text("typed\r");

  Ended second = run_to_end(*session, *main.ws, output);
  EXPECT_NE(second.output.find("input=typed\r\n"), std::string::npos) << second.output;
  EXPECT_EQ(second.end.data, end_text(0));
  EXPECT_EQ(json::parse(second.finish)["data"], json({{"updated", "second"}}));

  // The socket closed with the second run; the first run's frames go to a new one.
  session = open_session(server_.port(), session_id);
  std::ofstream(go) << "";
  Ended first_ended = run_to_end(*session, *main.ws);
  fs::remove(go);
  EXPECT_EQ(first_ended.end.data, end_text(0));
  EXPECT_EQ(
      json::parse(first_ended.finish),
      json({{"data", {{"updated", "first"}}}, {"key", "finish:" + session_id}, {"success", true}}));
  EXPECT_TRUE(temp_dirs_gone());
}

TEST_F(CommandRoadTest, RefusedStartsAnswerWithTheirTextAndLeaveNothing) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  MainSocket gone = open_main(server_.port());
  std::string orphan_id = create_session(server_.port(), gone.client_id).id;
  gone.ws->close();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(server_.state().main_conns->mutex);
    return server_.state().main_conns->map.count(gone.client_id) == 0;
  }));

  struct Case {
    std::string word;
    std::string session_id;
    std::string body;
    int status;
    std::string answer;
    std::string log;
  };
  const Case cases[] = {
      {"import", session_id, "[]", 500, "missing 'config' in body for command 'import'",
       "[command] failed to prepare command: missing 'config' in body for command 'import'\n"},
      {"Init", session_id, "{}", 500, "missing 'config' in body for command 'Init'",
       "[command] failed to prepare command: missing 'config' in body for command 'Init'\n"},
      {"terminal", "no-such-session", "{}", 404, "Session not found",
       "[command] session not found: no-such-session\n"},
      {"terminal", orphan_id, "{}", 400, "Client not connected",
       "[command] client not connected: " + gone.client_id + "\n"},
      {"init", orphan_id, "{}", 400, "Client not connected",
       "[command] client not connected: " + gone.client_id + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.body);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    HttpResponse response = start(c.word, c.session_id, c.body);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.answer);
    EXPECT_NE((out + err).find(c.log), std::string::npos) << out << err;
    EXPECT_NE(out.find("[command] start_command: command=" + c.word +
                       ", session_id=" + c.session_id + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(root_));
  }
}

TEST_F(CommandRoadTest, ResizeAnswers) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  struct Case {
    std::string session_id;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {session_id, R"({"cols":120,"rows":40})", 204, ""},
      {session_id, R"({"cols":0,"rows":0})", 204, ""},
      {"no-such-session", R"({"cols":1,"rows":1})", 404, "Session not found"},
      {session_id, R"({"cols":120})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `rows`"},
      {session_id, R"({"cols":70000,"rows":1})", 422,
       "Failed to deserialize the JSON body into the target type: cols: invalid value: integer "
       "`70000`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = resize(c.session_id, c.body);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.answer);
  }
}

TEST_F(CommandRoadTest, ManyRunsLeaveNoDirectoryZombieOrDescriptor) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  std::size_t baseline = 0;
  for (int run = 1; run <= 100; ++run) {
    auto session = open_session(server_.port(), session_id);
    ASSERT_EQ(start("apply", session_id, R"({"config":{}})").result_int(), 204);
    Ended ended = run_to_end(*session, *main.ws);
    ASSERT_EQ(ended.end.data, end_text(0)) << "run " << run;
    if (run == 10) {
      ASSERT_TRUE(temp_dirs_gone());
      baseline = open_fd_count();
    }
  }
  EXPECT_TRUE(temp_dirs_gone());
  EXPECT_EQ(zombie_children(), 0u);
  // Sockets and the last run's handles close a moment after its finish message.
  EXPECT_TRUE(wait_until([&] { return open_fd_count() <= baseline; }))
      << open_fd_count() << " open descriptors, " << baseline << " after ten runs";
}

TEST_F(CommandRoadTest, FinishedRunsInManySessionsHoldNoDescriptorOrThread) {
  MainSocket main = open_main(server_.port());
  // Starts a run in each of `count` new sessions (no session socket: the output is
  // dropped) and waits for all their finish messages.
  auto run_in_new_sessions = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(
          start("apply", create_session(server_.port(), main.client_id).id, R"({"config":{}})")
              .result_int(),
          204);
    }
    for (int i = 0; i < count; ++i) {
      auto finish = main.ws->next_frame();
      ASSERT_TRUE(finish) << "finish messages: " << i << " of " << count;
      ASSERT_TRUE(json::parse(finish->data)["key"].get<std::string>().starts_with("finish:"));
    }
    ASSERT_TRUE(temp_dirs_gone());
  };
  // The first runs bring up what stays for the process's life (the login shell's PATH).
  run_in_new_sessions(5);
  const std::size_t fds = open_fd_count();
  const std::size_t threads = thread_count();
  run_in_new_sessions(300);
  EXPECT_TRUE(wait_until([&] { return open_fd_count() <= fds && thread_count() <= threads; }))
      << open_fd_count() << " descriptors (" << fds << " before), " << thread_count()
      << " threads (" << threads << " before)";
  EXPECT_EQ(zombie_children(), 0u);
}

TEST_F(CommandRoadTest, UpdateConfigAfterTheRunNeverWritesADirectoryMadeAgain) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  auto session = open_session(server_.port(), session_id);
  ASSERT_EQ(start("import", session_id, R"({"config":{}})").result_int(), 204);
  run_to_end(*session, *main.ws);
  ASSERT_TRUE(temp_dirs_gone());
  fs::path config;
  {
    std::lock_guard lock(server_.state().sessions->mutex);
    config = server_.state().sessions->map[session_id].config_path.value_or("");
  }
  ASSERT_FALSE(config.empty());

  // Another local user reads the path while the run goes and rebuilds it once it is gone.
  fs::path victim = root_.parent_path() / ("trovik-road-victim-" + std::to_string(getpid()));
  std::ofstream(victim) << "mine";
  fs::create_directory(config.parent_path());
  fs::create_symlink(victim, config);
  main.ws->send_text(
      json{{"key", "update-config"}, {"sessionId", session_id}, {"config", "x"}}.dump());
  auto reply = main.ws->next_frame();
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(victim);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->data), json({{"error", "No such file or directory (os error 2)"},
                                            {"key", "update-config-response"},
                                            {"sessionId", session_id},
                                            {"success", false}}));
  EXPECT_EQ(kept, "mine");
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A thousand sessions, fifty at a time, each running a tool command and then a terminal to
// its end: every finish message arrives, and the server is left as it was, with no
// directory, no zombie, its descriptors and threads back where they were and its memory
// within a small margin (the sessions themselves stay until the process ends). It runs in
// the plain build only (the sanitizer presets leave it out): there a thousand login shells
// take their time, and what it counts is the same.
TEST_F(CommandRoadTest, ChurnOfAThousandSessionsLeavesTheServerAsItWas) {
  constexpr int SESSIONS = 1000;
  constexpr int BATCH = 50;
  // The terminals run the plain POSIX shell: a thousand starts of it cost far less than
  // of bash with its profile, and what the runs leave behind is the same.
  setenv("SHELL", "/bin/sh", 1);
  // Each session of the batch runs `word` on a session socket of its own; answers the
  // finish messages that the batch's main socket got.
  auto run_batch = [&](MainSocket& main, const std::vector<std::string>& ids,
                       const std::string& word, const std::string& body, const std::string& input) {
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (const auto& id : ids) {
      sockets.push_back(open_session(server_.port(), id));
      EXPECT_EQ(start(word, id, body).result_int(), 204) << word;
      if (!input.empty()) {
        sockets.back()->send_binary(input);
      }
    }
    std::set<std::string> finished;
    for (auto& socket : sockets) {
      Ended ended = run_to_end(*socket, *main.ws);
      EXPECT_EQ(ended.end.data, end_text(0)) << word << ": " << ended.output;
      if (!ended.finish.empty()) {
        finished.insert(json::parse(ended.finish)["key"].get<std::string>());
      }
    }
    return finished;
  };
  auto churn = [&](int count) {
    for (int done = 0; done < count; done += BATCH) {
      MainSocket main = open_main(server_.port());
      std::vector<std::string> ids;
      std::set<std::string> expected;
      for (int i = 0; i < std::min(BATCH, count - done); ++i) {
        ids.push_back(create_session(server_.port(), main.client_id).id);
        expected.insert("finish:" + ids.back());
      }
      EXPECT_EQ(run_batch(main, ids, "apply", R"({"config":{}})", ""), expected);
      EXPECT_EQ(run_batch(main, ids, "terminal", "{}", "exit\r"), expected);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  };

  // The first batch brings up what stays for the process's life (the login shell's PATH,
  // the allocator's arenas).
  churn(BATCH);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(temp_dirs_gone());
  const std::size_t fds = open_fd_count();
  const std::size_t threads = thread_count();
  [[maybe_unused]] const std::size_t rss = resident_bytes();

  churn(SESSIONS);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(temp_dirs_gone());
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_TRUE(wait_until([&] { return open_fd_count() <= fds && thread_count() <= threads; }))
      << open_fd_count() << " descriptors (" << fds << " before), " << thread_count()
      << " threads (" << threads << " before)";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory on purpose; only a plain build shows what is kept.
  EXPECT_LE(resident_bytes(), rss + 16 * 1024 * 1024)
      << resident_bytes() / 1024 << " KiB resident, " << rss / 1024 << " KiB before";
#endif
}

// A page whose session socket vanishes (its connection reset, no close frame) while a run
// streams output: the run still ends with its finish message, and what it held is freed.
TEST_F(CommandRoadTest, ASessionSocketThatVanishesMidStreamLeavesNothingHeld) {
  MainSocket main = open_main(server_.port());
  std::string session_id = create_session(server_.port(), main.client_id).id;
  {
    auto session = open_session(server_.port(), session_id);
    ASSERT_EQ(start("apply", session_id, R"({"config":{}})").result_int(), 204);
    run_to_end(*session, *main.ws);
  }
  ASSERT_TRUE(temp_dirs_gone());
  const std::size_t fds = open_fd_count();
  const std::size_t threads = thread_count();

  {
    asio::io_context io;
    bws::stream<tcp::socket> page(io);
    page.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_.port()});
    page.set_option(bws::stream_base::decorator([](bws::request_type& request) {
      request.set(bhttp::field::sec_websocket_protocol, TEST_SECRET);
    }));
    page.handshake("localhost", "/ws/session/" + session_id);
    ASSERT_EQ(start("apply", session_id, R"({"config":{"fakeCount":300000}})").result_int(), 204);
    beast::flat_buffer buffer;
    page.read(buffer);
    page.next_layer().set_option(asio::socket_base::linger(true, 0));
    page.next_layer().close();
  }

  auto finish = main.ws->next_frame();
  ASSERT_TRUE(finish) << "no finish message after the page vanished";
  EXPECT_EQ(finish->data, R"({"data":{},"key":"finish:)" + session_id + R"(","success":true})");
  EXPECT_TRUE(temp_dirs_gone());
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_TRUE(wait_until([&] { return open_fd_count() <= fds && thread_count() <= threads; }))
      << open_fd_count() << " descriptors (" << fds << " before), " << thread_count()
      << " threads (" << threads << " before)";
  EXPECT_FALSE(create_session(server_.port(), main.client_id).id.empty());
}

}  // namespace
}  // namespace trovik::server
