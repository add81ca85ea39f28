/*
 * Runs real child processes through spawn_pty_command and checks what reaches two queues: the
 * session's, with Binary output frames followed by a Text end text and a Close, and the main
 * connection's, with a JSON finish message. The coroutines run on a separate io thread, while the
 * test thread blocks on the receiving ends. Input and window sizes travel the other way, through
 * senders that a started run leaves in the shared session map, so that map is touched under its
 * mutex once the io thread runs. A test starts a run first, then drains its frames, then takes its
 * finish message.
 */
#include "server/pty_runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/command_handler.hpp"
#include "server_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace trovik::server;
using trovik::server::test_support::wait_until;

namespace {

const std::string FAKE_TROVIK = TROVIK_FIXTURES_DIR "/fake-trovik";
// These are the only two end texts expected here: a child that exits with 2 or dies from a signal
// is also reported as code 1.
const std::string END_0 = "\x1b[34mSession ended exit code 0\x1b[0m";
const std::string END_1 = "\x1b[34mSession ended exit code 1\x1b[0m";

// What one session socket and one main connection receive.
class PtyRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("trovik-runner-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // root_ has to be computed before this, because temp_directory_path reads TMPDIR. From here
    // on, temporary directories looked up that way land under root_ and go with it.
    setenv("TMPDIR", root_.c_str(), 1);
    state_.sessions = std::make_shared<LockedMap<SessionState>>();
    state_.main_conns = std::make_shared<LockedMap<MainConn>>();
    auto [ws_tx, ws_rx] = make_queue<WsMessage>();
    ws_rx_.emplace(std::move(ws_rx));
    SessionState session;
    session.client_id = "c1";
    // The session takes the sender and the test keeps only the receiver, so clearing the map in
    // TearDown drops the session's hold on the queue.
    session.ws_tx = std::move(ws_tx);
    state_.sessions->map["s1"] = std::move(session);
    auto [main_tx, main_rx] = make_queue<WsMessage>();
    main_tx_.emplace(std::move(main_tx));
    main_rx_.emplace(std::move(main_rx));
    // Started last, so the state is filled before another thread can see it. work_ keeps run()
    // from returning while no coroutine is waiting.
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Dropping the session's queues ends the forwarding tasks, and with them the run's
    // threads; then the runtime has nothing left to do.
    {
      std::lock_guard lock(state_.sessions->mutex);
      state_.sessions->map.clear();
    }
    // Without this reset, run() would not return and the join below would block for good.
    work_.reset();
    io_thread_.join();
    // If TMPDIR stayed set, the next SetUp would look for its temporary directory inside the root
    // that is deleted below.
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // Blocks until the spawn coroutine completes, and get() rethrows what it threw. The child may
  // still be running then, which lets tests push input afterwards. Call it from the test thread:
  // waiting on the io thread would stop the very coroutine it waits for.
  void start(std::string program, std::vector<std::string> args,
             std::shared_ptr<const ConfigDir> temp_dir = nullptr, bool read_back = false,
             bool login_shell = false) {
    boost::asio::co_spawn(io_,
                          spawn_pty_command(state_, std::move(program), std::move(args), "s1",
                                            std::move(temp_dir), *main_tx_, read_back, login_shell),
                          boost::asio::use_future)
        .get();
  }

  // Starts the fake tool as the command handler would.
  PreparedCommand start_tool(const std::string& word, const json& body) {
    // The returned command still shares temp_dir, so a test can check its path later. Since that
    // reference is alive while the test expects the directory to vanish, removal cannot depend on
    // the last owner letting go.
    auto prepared = build_args_with_tempfile(word, body);
    EXPECT_TRUE(std::holds_alternative<PreparedCommand>(prepared));
    PreparedCommand command = std::get<PreparedCommand>(prepared);
    start(FAKE_TROVIK, command.args, command.temp_dir, command.read_back);
    return command;
  }

  // Looks the sender up on each call, so bytes go to whichever run currently holds the session's
  // input. It needs a start first, as SetUp gives the session no input queue.
  void push_input(std::string bytes) {
    std::lock_guard lock(state_.sessions->mutex);
    ASSERT_TRUE(state_.sessions->map["s1"].input_tx->push(std::move(bytes)));
  }

  void push_resize(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(state_.sessions->mutex);
    ASSERT_TRUE(state_.sessions->map["s1"].resize_tx->push({cols, rows}));
  }

  // Waits with no time limit. If the queue has ended, the check fails and a Close is returned in
  // its place, so the reading loops stop instead of spinning.
  WsMessage next_frame() {
    auto message = ws_rx_->receive_blocking();
    EXPECT_TRUE(message.has_value());
    return message.value_or(WsMessage{WsMessage::Kind::Close, "queue ended"});
  }

  // Output frames up to the end text, which is returned; every frame is checked.
  std::string output_until_end(std::string& output) {
    while (true) {
      WsMessage frame = next_frame();
      if (frame.kind != WsMessage::Kind::Binary) {
        return frame.kind == WsMessage::Kind::Text ? frame.data : "unexpected close";
      }
      // A run must never send an empty frame, nor one above 4096 bytes.
      EXPECT_GE(frame.data.size(), 1u);
      EXPECT_LE(frame.data.size(), 4096u);
      output += frame.data;
    }
  }

  // Output frames until `marker` has been seen at or after `from`.
  void output_until(std::string& output, std::string_view marker, std::size_t from = 0) {
    // Takes whole frames, so output may run past the marker. Passing the old size as from keeps
    // earlier text from matching.
    while (output.find(marker, from) == std::string::npos) {
      WsMessage frame = next_frame();
      ASSERT_EQ(frame.kind, WsMessage::Kind::Binary) << frame.data;
      output += frame.data;
    }
  }

  json finish() {
    auto message = main_rx_->receive_blocking();
    EXPECT_TRUE(message.has_value());
    EXPECT_EQ(message->kind, WsMessage::Kind::Text);
    return json::parse(message->data);
  }

  // The whole end of one run: output, end text, close frame, finish message.
  struct Ended {
    std::string output;
    std::string end_text;
    json finish;
  };
  // Output holds only what was still unread: text already taken by output_until does not show up
  // again.
  Ended run_to_end() {
    Ended ended;
    ended.end_text = output_until_end(ended.output);
    EXPECT_EQ(next_frame().kind, WsMessage::Kind::Close);
    ended.finish = finish();
    return ended;
  }

  fs::path root_;
  boost::asio::io_context io_;
  // Built from io_'s executor, so it must be declared after io_.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread io_thread_;
  AppState state_;
  // The queue ends are optional because they come from make_queue in SetUp, not from a
  // constructor.
  std::optional<QueueReceiver<WsMessage>> ws_rx_;
  std::optional<QueueSender<WsMessage>> main_tx_;
  std::optional<QueueReceiver<WsMessage>> main_rx_;
};

// Collects the text between "arg=" and the line end, which the terminal sends as "\r\n". For
// "arg=-a\r\n", at is 0 and end is 6, so substr(4, 2) gives "-a". Without a line end the rest is
// taken and the search stops.
std::vector<std::string> args_seen(const std::string& output) {
  std::vector<std::string> args;
  std::size_t at = 0;
  while ((at = output.find("arg=", at)) != std::string::npos) {
    std::size_t end = output.find("\r\n", at);
    args.push_back(output.substr(at + 4, end - at - 4));
    at = end;
  }
  return args;
}

}  // namespace

TEST_F(PtyRunnerTest, ToolRunEndsWithEndTextCloseFinishAndNoDirectory) {
  struct Case {
    std::string word;
    json config;
    std::string end_text;
    bool success;
    json data;
  };
  // For import, init and refresh the finish data carries the file's text after the run, even when
  // the run failed. A garbled or deleted file gives an empty object without turning success into
  // failure, and apply returns no text although the tool rewrote the file.
  const Case cases[] = {
      {"import", {{"fakeWrite", "rewritten"}}, END_0, true, {{"updated", "rewritten"}}},
      {"init", {}, END_0, true, {{"updated", "[]"}}},
      {"refresh", {{"fakeExit", 2}}, END_1, false, {{"updated", "{\n  \"fakeExit\": 2\n}"}}},
      {"refresh",
       {{"fakeSignal", "TERM"}},
       END_1,
       false,
       {{"updated", "{\n  \"fakeSignal\": \"TERM\"\n}"}}},
      {"import", {{"fakeGarble", true}}, END_0, true, json::object()},
      {"refresh", {{"fakeDelete", true}}, END_0, true, json::object()},
      {"apply", {{"fakeWrite", "rewritten"}}, END_0, true, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.config.dump());
    PreparedCommand command = start_tool(c.word, {{"config", c.config}});
    Ended ended = run_to_end();
    EXPECT_EQ(args_seen(ended.output), command.args);
    EXPECT_EQ(ended.end_text, c.end_text);
    EXPECT_EQ(ended.finish, json({{"data", c.data}, {"key", "finish:s1"}, {"success", c.success}}));
    // The directory goes right after the finish message, so it may take a moment.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(command.temp_dir->path); }));
  }
}

TEST_F(PtyRunnerTest, LargeOutputArrivesAsChunksOfTheExactStream) {
  start_tool("apply", {{"config", {{"fakeCount", 4000}}}});
  std::string expected;
  for (int i = 1; i <= 4000; ++i) {
    expected += (i > 1 ? "," : "") + std::to_string(i);
  }
  expected += "\r\n";
  int frames = 0;
  std::string output;
  while (true) {
    WsMessage frame = next_frame();
    if (frame.kind != WsMessage::Kind::Binary) {
      EXPECT_EQ(frame.data, END_0);
      break;
    }
    ASSERT_LE(frame.data.size(), 4096u);
    output += frame.data;
    ++frames;
  }
  // The numbers alone take 14893 digits, 3999 commas and a line end, 18894 bytes, so frames of at
  // most 4096 bytes need at least five.
  EXPECT_GT(frames, 4);
  // Comparing the whole tail catches a chunk that is lost, repeated or out of order.
  EXPECT_TRUE(output.ends_with("}\r\n" + expected)) << output.substr(0, 200);
}

TEST_F(PtyRunnerTest, ChildGetsItsArgumentsEnvironmentAndHomeDirectory) {
  fs::path script = root_ / "show";
  // The bar after each argument shows that "a b" stays one argument; split, it would print as
  // "a|b|". The ${NAME-unset} form tells an unset variable from an empty one. The temporary stream
  // closes at the end of this statement, so the script is complete before a child runs it.
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s|' \"$@\"\n"
                           "echo \"TERM=$TERM FORCE_COLOR=$FORCE_COLOR "
                           "PEM=${PROMPT_EOL_MARK-unset} HOME=${HOME-unset} PWD=$(pwd)\"\n";
  fs::permissions(script, fs::perms::owner_all);
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; old_home serves only as a flag
  // after this.
  std::string saved_home = old_home ? old_home : "";
  struct Case {
    bool login_shell;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::string home = (root_ / "home").string();
  fs::create_directories(home);
  // With HOME unset, the child is expected to stay in the test's own directory.
  const std::string cwd = fs::current_path().string();
  const Case cases[] = {
      {true, home,
       "-l|a b|TERM=xterm-color FORCE_COLOR=1 PEM= HOME=" + home + " PWD=" + home + "\r\n"},
      {false, home,
       "a b|TERM=xterm-color FORCE_COLOR=1 PEM=unset HOME=" + home + " PWD=" + home + "\r\n"},
      {false, std::nullopt,
       "a b|TERM=xterm-color FORCE_COLOR=1 PEM=unset HOME=unset PWD=" + cwd + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.home) {
      setenv("HOME", c.home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    start(script.string(), {"a b"}, nullptr, false, c.login_shell);
    Ended ended = run_to_end();
    EXPECT_EQ(ended.output, c.expected);
    EXPECT_EQ(ended.finish["data"], json::object());
  }
  if (old_home) {
    setenv("HOME", saved_home.c_str(), 1);
  }
}

TEST_F(PtyRunnerTest, InputAndResizesSentBeforeTheTerminalIsThereAreAppliedInOrder) {
  start("/bin/sh",
        {"-c", "stty -echo; read a; read b; echo \"got $a $b\"; while read x; do stty size; done"});
  push_input("one\n");
  // stty prints rows before columns, so this size shows up as "30 100".
  push_resize(100, 30);
  push_input("two\n");
  push_resize(120, 40);
  std::string output;
  output_until(output, "got one two\r\n");
  // The resize thread runs on its own: ask until the last size shows, and check that the
  // sizes seen never go back.
  const std::vector<std::string> order = {"24 80", "30 100", "40 120"};
  // Index into order of the newest size seen. It may skip a step but not fall, and reaching 2 ends
  // the loop.
  std::size_t last = 0;
  for (int attempt = 0; attempt < 200 && last < 2; ++attempt) {
    std::size_t from = output.size();
    push_input("\n");
    output_until(output, "\r\n", from);
    ASSERT_TRUE(output.ends_with("\r\n")) << output.substr(from);
    // One newline sent gives one size line back; the 2 cuts off its "\r\n".
    std::string size = output.substr(from, output.size() - from - 2);
    auto found = std::find(order.begin(), order.end(), size);
    ASSERT_NE(found, order.end()) << size;
    std::size_t index = static_cast<std::size_t>(found - order.begin());
    ASSERT_GE(index, last);
    last = index;
  }
  EXPECT_EQ(last, 2u);
  // Ctrl-D at the start of a line is end of file to the terminal, so read fails, the loop ends and
  // the shell exits with 0.
  push_input("\x04");
  EXPECT_EQ(run_to_end().end_text, END_0);
}

TEST_F(PtyRunnerTest, PageThatStopsReadingStopsTheRunUntilItCatchesUpAndLosesNothing) {
  // The session socket's queue is not read: the run must stop reading its terminal just
  // past the bound, and the child wait, until the page takes frames again.
  constexpr std::size_t total = 12 << 20;
  start("/bin/sh", {"-c", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x"});
  auto backlog = [&] {
    std::lock_guard lock(state_.sessions->mutex);
    return state_.sessions->map["s1"].ws_tx->queued_weight();
  };
  ASSERT_TRUE(wait_until([&] { return backlog() > OUTPUT_BACKLOG_LIMIT; }));
  // Gives a run that had not really stopped the time to overshoot the bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The frame that crosses the limit may still be queued whole, hence the extra 4096.
  EXPECT_LE(backlog(), OUTPUT_BACKLOG_LIMIT + 4096);

  std::string output;
  // Reading drains the backlog and lets the child go on. Its output has no line breaks for the
  // terminal to rewrite, so the byte count must match exactly.
  EXPECT_EQ(output_until_end(output), END_0);
  EXPECT_EQ(output.size(), total);
  EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
}

TEST_F(PtyRunnerTest, SecondStartTakesOverInputWhileBothRunsFinish) {
  fs::path go = root_ / "go";
  // The first run reports whether any input reached it once it may end.
  start("/bin/bash", {"-c", "stty -echo; echo first up; while [ ! -e " + go.string() +
                                " ]; do sleep 0.02; done; "
                                "if read -t 0; then echo first got input; fi; echo first done"});
  std::string output;
  output_until(output, "first up\r\n");
  // Both runs write to the same session queue. The first stays silent until the go file exists, so
  // the frames read next belong to the second.
  start("/bin/bash", {"-c", "stty -echo; read line; echo \"second got $line\""});
  push_input("typed\n");

  Ended second = run_to_end();
  EXPECT_EQ(second.end_text, END_0);
  EXPECT_NE(second.output.find("second got typed\r\n"), std::string::npos) << second.output;
  EXPECT_EQ(second.finish["key"], "finish:s1");

  std::ofstream(go) << "";
  Ended first = run_to_end();
  // An exact match: "first got input" would appear here if the typed line had reached the first
  // run, as read -t 0 succeeds when input is waiting.
  EXPECT_EQ(first.output, "first done\r\n");
  EXPECT_EQ(first.end_text, END_0);
  EXPECT_EQ(first.finish["key"], "finish:s1");
}

TEST_F(PtyRunnerTest, ChildThatCannotStartEndsTheRunAsAFailure) {
  auto made = make_config_dir(root_);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ConfigDir>>(made));
  auto dir = std::get<std::shared_ptr<const ConfigDir>>(made);
  // Capture has to begin before the start, since the spawn error is written to stderr during the
  // run.
  testing::internal::CaptureStderr();
  // Even with read_back on, a child that never started must yield the usual end text, Close and
  // finish message, with empty data.
  start((root_ / "missing").string(), {}, dir, true);
  Ended ended = run_to_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to spawn PTY command: No such file or directory (os error 2)\n");
  EXPECT_EQ(ended.output, "");
  EXPECT_EQ(ended.end_text, END_1);
  EXPECT_EQ(ended.finish,
            json({{"data", json::object()}, {"key", "finish:s1"}, {"success", false}}));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir->path); }));
  // The run has let go of the session (later input and sizes are dropped), and the file's
  // path stays for update-config to report as missing.
  std::lock_guard lock(state_.sessions->mutex);
  const SessionState& session = state_.sessions->map["s1"];
  EXPECT_FALSE(session.input_tx || session.resize_tx || session.config_dir);
  EXPECT_EQ(session.config_path, dir->path / "trovik.jsonc");
}
