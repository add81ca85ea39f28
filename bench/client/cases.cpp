/*
 * Drives terminal sessions from opening to end and measures them, with a coroutine for each kind
 * of load. A run opens the main socket, then a session tied to it, starts the terminal and types a
 * command line; follow_run reads the session socket up to its close, and the finish message is
 * awaited on the main socket. keys_case departs from this after typing, as it reads echoes itself.
 * Errors travel up as Failure values, but a concurrent stream notes its own in a StreamOutcome so
 * that the others go on. Plain variables are shared without locks, as run_case drives everything
 * from one thread.
 */
#include "cases.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "proc_stats.hpp"
#include "stream_check.hpp"

namespace trovik::bench {

namespace {

using Clock = std::chrono::steady_clock;
// Counts only from the moment a session's stream has been read to its close, so it puts no limit
// on the length of the stream itself.
constexpr auto FINISH_TIMEOUT = std::chrono::seconds(120);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the rest of a run: binary frames to `on_output`, then the end text and the
// close frame. Fails on a frame over 4096 bytes or an end text other than success.
template <class OnOutput>
asio::awaitable<Result<Clock::time_point>> follow_run(Ws& ws, OnOutput on_output) {
  beast::flat_buffer buffer;
  std::optional<Clock::time_point> ended;
  for (;;) {
    auto frame = co_await read_frame(ws, buffer);
    if (failed(frame)) {
      co_return std::get<Failure>(frame);
    }
    const auto& [kind, data] = std::get<Frame>(frame);
    // A close frame alone does not make a good run: the check after the loop still asks for the
    // end text.
    if (kind == Frame::Kind::Closed) {
      break;
    }
    if (kind == Frame::Kind::Text) {
      // `ended` doubles as the "already seen" flag, so a second end text fails just like a wrong
      // one.
      if (data != END_TEXT_OK || ended) {
        co_return Failure{"unexpected text frame: " + std::string(data)};
      }
      ended = Clock::now();
      continue;
    }
    // The end text must be the last thing before the close; output behind it would mean that the
    // server announced the end too early.
    if (ended) {
      co_return Failure{"output after the end text"};
    }
    if (data.empty() || data.size() > 4096) {
      co_return Failure{"binary frame of " + std::to_string(data.size()) + " bytes"};
    }
    on_output(data);
  }
  if (!ended) {
    co_return Failure{"session socket closed without the end text"};
  }
  co_return *ended;
}

// Keeps the main socket together with the session, because the finish message for the session
// arrives there and not on the session's own socket.
struct OpenRun {
  std::shared_ptr<MainSocket> main;
  Session session;
};

// The main socket has to come first: open_session sends the client id that it received.
asio::awaitable<Result<OpenRun>> open_run(const Target& target) {
  auto main = co_await MainSocket::open(target);
  if (failed(main)) {
    co_return std::get<Failure>(main);
  }
  auto session = co_await open_session(target, *std::get<0>(main));
  if (failed(session)) {
    co_return std::get<Failure>(std::move(session));
  }
  co_return OpenRun{std::get<0>(main), std::move(std::get<Session>(session))};
}

// Typing begins only after the start request was answered with success. `line` is a view, so its
// text must live until this coroutine is done; a temporary string inside the awaiting expression
// does.
asio::awaitable<Result<bool>> start_and_type(const Target& target, Session& session,
                                             std::string_view line) {
  auto started = co_await start_terminal(target, session.id);
  if (failed(started)) {
    co_return started;
  }
  co_return co_await type_text(*session.ws, line);
}

// `fault` stays empty for a good stream. `bytes` counts whatever arrived, also on a stream that is
// later found faulty.
struct StreamOutcome {
  std::uint64_t bytes = 0;
  std::optional<std::string> fault;
};

// One session of the concurrency case: the child prints a marker, then the numbers
// `first` to `last`; the stream is checked byte for byte as it arrives.
asio::awaitable<void> stream_numbers(const Target& target, Session& session,
                                     std::shared_ptr<MainSocket> main, std::uint64_t first,
                                     std::uint64_t last, StreamOutcome& outcome) {
  // The marker is printed with an octal escape so that the echo of the typed line never
  // contains it.
  const std::string line = "exec sh -c 'printf \"\\102EGIN\\n\"; seq " + std::to_string(first) +
                           " " + std::to_string(last) + "'\r";
  // The typed line ends in "\r", which is what the Enter key sends. With `exec` the command takes
  // the place of the shell, so the run ends when the command does and no prompt follows the
  // numbers.
  if (auto typed = co_await start_and_type(target, session, line); failed(typed)) {
    outcome.fault = failure_text(typed);
    co_return;
  }
  // The marker is expected with "\r\n" because a terminal in its usual output mode turns the
  // newline from printf into that pair.
  SeqStreamCheck check("BEGIN\r\n", first, last);
  auto ended = co_await follow_run(*session.ws, [&](std::string_view data) {
    outcome.bytes += data.size();
    check.feed(data);
  });
  // The first cause wins. A broken stream is reported before the content check, a wrong byte
  // before an early end, and the finish message is awaited only when every byte was right.
  if (failed(ended)) {
    outcome.fault = failure_text(ended);
  } else if (check.fault()) {
    outcome.fault = *check.fault();
  } else if (!check.complete()) {
    outcome.fault = "stream ended early: " + check.progress();
  } else if (auto finished = co_await main->wait_finish(session.id, FINISH_TIMEOUT);
             failed(finished)) {
    outcome.fault = failure_text(finished);
  }
}

}  // namespace

// The byte and frame counts take in all terminal output of the session, the echo of the typed line
// included, so `bytes` is somewhat larger than what the command alone printed.
asio::awaitable<Result<StreamFigures>> stream_case(const Target& target, std::string command) {
  auto run = co_await open_run(target);
  if (failed(run)) {
    co_return std::get<Failure>(std::move(run));
  }
  auto& [main, session] = std::get<OpenRun>(run);
  StreamFigures figures;
  // The clock starts after the sockets are open, so connecting is not measured, while the start
  // request and the typing are.
  const auto started = Clock::now();
  if (auto typed = co_await start_and_type(target, session, "exec " + command + "\r");
      failed(typed)) {
    co_return std::get<Failure>(typed);
  }
  auto ended = co_await follow_run(*session.ws, [&figures](std::string_view data) {
    figures.bytes += data.size();
    ++figures.frames;
    figures.max_frame = std::max<std::uint64_t>(figures.max_frame, data.size());
  });
  if (failed(ended)) {
    co_return std::get<Failure>(ended);
  }
  // Uses the time noted when the end text came in, which keeps the wait for the close frame out of
  // this figure.
  figures.seconds_to_end = std::chrono::duration<double>(std::get<0>(ended) - started).count();
  // The finish message may already have come while the session socket was being read; it was
  // stored then, and this returns at once.
  auto finished = co_await main->wait_finish(session.id, FINISH_TIMEOUT);
  if (failed(finished)) {
    co_return std::get<Failure>(finished);
  }
  // A finish message with success false is a valid answer for wait_finish, so it has to be told
  // apart from a Failure here.
  if (!std::get<bool>(finished)) {
    co_return Failure{"finish message reports failure"};
  }
  figures.seconds_to_finish = seconds_since(started);
  main->close();
  co_return figures;
}

// Only one key is under way at a time: the next is sent after the echo of the last was seen. The
// figures are taken while `cat` still runs, so there is no end text or finish message to wait for.
asio::awaitable<Result<KeysFigures>> keys_case(const Target& target, std::uint64_t count) {
  auto run = co_await open_run(target);
  if (failed(run)) {
    co_return std::get<Failure>(std::move(run));
  }
  auto& [main, session] = std::get<OpenRun>(run);
  Ws& ws = *session.ws;
  // The echo of the typed line shows "\122EADY"; only the printed word is "READY".
  if (auto typed = co_await start_and_type(target, session,
                                           "stty raw -echo; printf '\\122EADY'; exec cat\r");
      failed(typed)) {
    co_return std::get<Failure>(typed);
  }
  beast::flat_buffer buffer;
  MarkerSearch ready("READY");
  // Everything before the marker is shell output or the echo of the typed line. Reading past it
  // keeps those bytes from being taken for the echo of a key.
  while (!ready.found()) {
    auto frame = co_await read_frame(ws, buffer);
    if (failed(frame)) {
      co_return std::get<Failure>(frame);
    }
    // A text or close frame at this point means that the run is over, so the marker can no longer
    // come.
    if (std::get<Frame>(frame).kind != Frame::Kind::Binary) {
      co_return Failure{"terminal ended before cat was ready"};
    }
    ready.feed(std::get<Frame>(frame).data);
  }

  std::vector<double> round_trips;
  round_trips.reserve(count);
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Neighbouring keys differ: i = 0 sends 'a', i = 25 sends 'z' and i = 26 sends 'a' again. A
    // late byte from the key before therefore does not count as the echo of this one.
    const char key = static_cast<char>('a' + i % 26);
    const auto sent = Clock::now();
    // type_text left the socket in binary mode, so keys travel as binary frames of one byte.
    auto [ec, written] = co_await ws.async_write(asio::buffer(&key, 1), nothrow);
    if (ec) {
      co_return Failure{"typing: " + ec.message()};
    }
    // A frame without the key is skipped and the clock runs on until one contains it.
    for (bool echoed = false; !echoed;) {
      auto frame = co_await read_frame(ws, buffer);
      if (failed(frame)) {
        co_return std::get<Failure>(frame);
      }
      const auto& [kind, data] = std::get<Frame>(frame);
      if (kind != Frame::Kind::Binary) {
        co_return Failure{"terminal ended while typing"};
      }
      echoed = data.find(key) != std::string_view::npos;
    }
    round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  std::sort(round_trips.begin(), round_trips.end());
  KeysFigures figures;
  figures.count = count;
  if (!round_trips.empty()) {
    // For 2000 round trips the median is the sorted element 1000 and the 99th percentile element
    // 1980. With a count of zero both figures keep their 0.
    figures.median_us = round_trips[round_trips.size() / 2];
    figures.p99_us = round_trips[std::min(round_trips.size() - 1, round_trips.size() * 99 / 100)];
  }
  ws.async_close(beast::websocket::close_code::normal, [](boost::system::error_code) {});
  main->close();
  co_return figures;
}

asio::awaitable<Result<ConcurrentFigures>> concurrent_case(const Target& target,
                                                           std::uint64_t sessions,
                                                           std::uint64_t lines,
                                                           std::optional<pid_t> server_pid) {
  auto main_opened = co_await MainSocket::open(target);
  if (failed(main_opened)) {
    co_return std::get<Failure>(main_opened);
  }
  auto main = std::get<0>(main_opened);
  // Every session is open and attached before the first starts, so all stream at once.
  std::vector<Session> opened;
  for (std::uint64_t i = 0; i < sessions; ++i) {
    // The sessions share one main socket, so all their finish messages come in there and are told
    // apart by session id.
    auto session = co_await open_session(target, *main);
    if (failed(session)) {
      co_return Failure{"session " + std::to_string(i) + ": " + failure_text(session)};
    }
    opened.push_back(std::move(std::get<Session>(session)));
  }

  // Sized once and never resized, because each stream holds a reference to its own element.
  std::vector<StreamOutcome> outcomes(sessions);
  std::uint64_t remaining = sessions;
  auto executor = co_await asio::this_coro::executor;
  const auto started = Clock::now();
  for (std::uint64_t i = 0; i < sessions; ++i) {
    // Numbers of different sessions never overlap, so a byte of another stream is a fault.
    const std::uint64_t first = (i + 1) * 100'000'000ULL;
    // The streams refer to `target`, `opened`, `outcomes` and `remaining` in this coroutine's
    // frame. That holds because the loop below does not end before each stream has counted itself
    // off. With 10000 lines, session 0 prints 100000000 to 100009999 and session 1 starts at
    // 200000000.
    asio::co_spawn(executor,
                   stream_numbers(target, opened[i], main, first, first + lines - 1, outcomes[i]),
                   [&remaining, &outcome = outcomes[i]](std::exception_ptr error) {
                     if (error) {
                       outcome.fault = "session task failed";
                     }
                     --remaining;
                   });
  }

  ConcurrentFigures figures;
  figures.sessions = sessions;
  // Sample the server while the streams run: the thread count is only visible live.
  asio::steady_timer tick(executor);
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  // Waiting on the timer hands the thread to the streams between samples. A thread that lives for
  // less than the gap between two samples can be missed.
  while (remaining > 0) {
    if (server_pid) {
      if (const auto stats = read_proc_stats(*server_pid)) {
        figures.peak_threads = std::max(figures.peak_threads.value_or(0), stats->threads);
        figures.peak_rss_kb = std::max(figures.peak_rss_kb.value_or(0), stats->peak_rss_kb);
      }
    }
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(nothrow);
  }
  figures.seconds = seconds_since(started);
  if (server_pid) {
    // The kernel keeps the memory peak itself, so one more read catches growth since the last
    // sample.
    if (const auto stats = read_proc_stats(*server_pid)) {
      figures.peak_rss_kb = std::max(figures.peak_rss_kb.value_or(0), stats->peak_rss_kb);
    }
  }
  for (std::uint64_t i = 0; i < sessions; ++i) {
    const auto& outcome = outcomes[i];
    figures.bytes += outcome.bytes;
    // The old value of the counter is tested: if sessions 3 and 7 are faulty, `faulty` ends at 2
    // and the text names session 3.
    if (outcome.fault && figures.faulty++ == 0) {
      figures.first_fault = "session " + std::to_string(i) + ": " + *outcome.fault;
    }
  }
  main->close();
  co_return figures;
}

asio::awaitable<Result<StallFigures>> stall_case(const Target& target, std::string file,
                                                 std::uint64_t first, std::uint64_t last,
                                                 std::chrono::milliseconds stall,
                                                 std::optional<pid_t> server_pid) {
  auto run = co_await open_run(target);
  if (failed(run)) {
    co_return std::get<Failure>(std::move(run));
  }
  auto& [main, session] = std::get<OpenRun>(run);
  StallFigures figures;
  auto sample = [&] {
    if (server_pid) {
      if (const auto stats = read_proc_stats(*server_pid)) {
        // The first successful sample sets this and later ones leave it as it is, so the call
        // before the child starts fixes the base value.
        figures.rss_before_kb = figures.rss_before_kb.value_or(stats->rss_kb);
        figures.peak_rss_kb = std::max(figures.peak_rss_kb.value_or(0), stats->rss_kb);
      }
    }
  };
  if (server_pid) {
    // The peak so far belongs to earlier cases: start counting from now.
    reset_peak_rss(*server_pid);
  }
  sample();
  if (auto typed = co_await start_and_type(target, session, "exec cat " + file + "\r");
      failed(typed)) {
    co_return std::get<Failure>(typed);
  }
  // The session socket is not read meanwhile; the server is watched.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  const auto until = Clock::now() + stall;
  // Output piles up in the socket buffers and, once they are full, at the server, which is what
  // the memory samples are meant to show. A stall of 1000 ms gives at most about 200 samples.
  while (Clock::now() < until) {
    sample();
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const auto resumed = Clock::now();
  SeqStreamCheck check("BEGIN\r\n", first, last);
  auto ended = co_await follow_run(*session.ws, [&](std::string_view data) { check.feed(data); });
  if (failed(ended)) {
    co_return std::get<Failure>(ended);
  }
  figures.drain_seconds = std::chrono::duration<double>(std::get<0>(ended) - resumed).count();
  if (server_pid) {
    // The samples recorded the resident size of the moment; this reads the kernel's own peak,
    // which also covers the gaps between them and the drain.
    if (const auto stats = read_proc_stats(*server_pid)) {
      figures.peak_rss_kb = std::max(figures.peak_rss_kb.value_or(0), stats->peak_rss_kb);
    }
  }
  figures.bytes = check.checked();
  // A wrong or short stream is a result of the case, not a Failure, so the memory and time figures
  // are still reported beside it.
  if (check.fault()) {
    figures.fault = *check.fault();
  } else if (!check.complete()) {
    figures.fault = "stream ended early: " + check.progress();
  }
  if (auto finished = co_await main->wait_finish(session.id, FINISH_TIMEOUT); failed(finished)) {
    co_return std::get<Failure>(finished);
  }
  main->close();
  co_return figures;
}

}  // namespace trovik::bench
