// The local server and the long page commands share the asynchronous runtime, as in the
// program: while several commands wait for their tools, the page still opens its main
// socket and streams a terminal session.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <mutex>

#include "../server/server_fixture.hpp"
#include "commands/install.hpp"
#include "test_support.hpp"

namespace trovik::commands {
namespace {

using namespace server::test_support;
using nlohmann::json;
using trovik::testing::TempDir;
using trovik::testing::write_file;

// An application handle on a given runtime; blocking work goes to a pool of its own.
class RuntimeApp : public shell::AppHandle {
 public:
  explicit RuntimeApp(asio::io_context& io) : io_(io) {}
  ~RuntimeApp() override { pool_.join(); }

  void exit(int) override {}
  void emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event + " " + payload.dump());
  }
  void eval_in_window(const std::string&, const std::string&) override {}
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() const override { return std::nullopt; }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  void spawn_blocking(std::function<void()> work) override {
    boost::asio::post(pool_, std::move(work));
  }

  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  asio::io_context& io_;
  boost::asio::thread_pool pool_{8};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(ServerBesideCommands, MainSocketAndSessionWorkWhileLongCommandsWait) {
  // The runtime's smallest size, with more long commands than it has workers.
  constexpr int WORKERS = 2;
  constexpr int COMMANDS = 4;
  TempDir dir;
  ::setenv("SHELL", "/bin/sh", 1);
  Loop loop(WORKERS);
  auto app = std::make_shared<RuntimeApp>(loop.io());
  // Whatever happens below, the tools are released before the pool waits for them.
  struct Release {
    std::filesystem::path file;
    ~Release() { write_file(file, ""); }
  } release{dir / "release"};

  server::AppState state;
  state.secret = TEST_SECRET;
  state.started_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  state.trovik_bin = "trovik";
  state.main_conns = std::make_shared<server::LockedMap<server::MainConn>>();
  state.sessions = std::make_shared<server::LockedMap<server::SessionState>>();
  state.app_handle = std::make_shared<FakeAppHandle>();
  const auto port = free_port();
  asio::co_spawn(loop.io(), server::serve(state, port), asio::detached);
  ASSERT_TRUE(wait_until([&] {
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    asio::connect(socket, resolver.resolve("localhost", std::to_string(port), ec), ec);
    return !ec;
  })) << "the server does not listen";

  // Each tool says it has started and then waits until the test releases it.
  InstallConfig config;
  config.bin_path = dir / "trovik";
  trovik::testing::write_held_tool(config.bin_path, "echo updated");
  std::vector<std::future<CommandError>> updates;
  for (int i = 0; i < COMMANDS; ++i) {
    updates.push_back(asio::co_spawn(loop.io(), update_trovik_beta(app, config), asio::use_future));
  }
  const auto started = [&] {
    const auto lines = trovik::testing::read_file(dir / "started");
    return std::count(lines.begin(), lines.end(), '\n');
  };
  EXPECT_TRUE(wait_until([&] { return started() == COMMANDS; })) << started() << " started";

  {
    const MainSocket main = open_main(port);
    ASSERT_TRUE(main.ws->upgraded());
    ASSERT_TRUE(main.opened) << "no \"opened\" while the commands run";

    const auto created = create_session(port, main.client_id);
    ASSERT_EQ(created.response.result_int(), 200) << created.response.body();
    const std::string& session_id = created.id;
    const auto session = open_session(port, session_id);
    ASSERT_TRUE(session->upgraded());
    ASSERT_EQ(http_request(port, "POST", "/terminal/" + session_id + "/start",
                           {auth(), json_type()}, "{}")
                  .result_int(),
              204);
    session->send_text("echo h\"\"i; exit\r");
    std::string output;
    for (;;) {
      auto frame = session->next_frame();
      ASSERT_TRUE(frame) << "the stream stopped after: " << output;
      if (frame->kind != Frame::Kind::Binary) {
        break;
      }
      output += frame->data;
    }
    EXPECT_NE(output.find("hi\r\n"), std::string::npos) << output;
    const auto finish = main.ws->next_frame();
    ASSERT_TRUE(finish);
    EXPECT_EQ(json::parse(finish->data)["key"], "finish:" + session_id);
    // Every tool is still waiting: the page got its answers beside them, not after them.
    EXPECT_EQ(app->count("install://done {\"success\":true}"), 0u);
  }

  write_file(release.file, "");
  for (auto& update : updates) {
    ASSERT_EQ(update.wait_for(GUARD), std::future_status::ready);
    EXPECT_EQ(update.get(), std::nullopt);
  }
  EXPECT_EQ(app->count("install://output {\"line\":\"updated\"}"), std::size_t{COMMANDS});
  EXPECT_EQ(app->count("install://done {\"success\":true}"), std::size_t{COMMANDS});

  // The queues wake coroutines of the loop when their last sender goes; drop them while
  // the loop is still there.
  {
    std::lock_guard lock(state.sessions->mutex);
    state.sessions->map.clear();
  }
  std::lock_guard lock(state.main_conns->mutex);
  state.main_conns->map.clear();
}

}  // namespace
}  // namespace trovik::commands
