#pragma once

// Shared pieces of the end-to-end tests: a loopback HTTP server that plays the
// dashboard, the desktop program as a child process, and a look at the X server's
// top-level windows. The tests run under xvfb-run.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace trovik::e2e {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Reply {
  Reply(std::string type = "text/html", std::string text = {}, unsigned code = 200)
      : content_type(std::move(type)), body(std::move(text)), status(code) {}

  std::string content_type;
  std::string body;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;  // more header fields
};

// A plain HTTP/1.1 server on 127.0.0.1: one thread accepts, one thread per connection
// answers each request with `handler` and closes the connection.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const http::request<http::string_body>&)>;

  LoopbackServer(std::uint16_t port, Handler handler)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                  /*reuse_addr=*/true),
        handler_(std::move(handler)) {
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    // Closing the acceptor does not wake a thread blocked in accept(); a connection does.
    boost::system::error_code ignored;
    {
      tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(ignored), ignored);
      if (thread_.joinable()) {
        thread_.join();
      }
    }
    acceptor_.close(ignored);
    for (auto& worker : workers_) {
      worker.join();
    }
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) {
        return;
      }
      // A connection that never sends a request (a browser's spare one) must not keep
      // its thread forever.
      timeval timeout{5, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      workers_.emplace_back([this, socket = std::move(socket)]() mutable { serve(socket); });
    }
  }

  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) {
      return;
    }
    Reply reply = handler_(request);
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, reply.content_type);
    response.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : reply.headers) {
      response.insert(name, value);
    }
    response.keep_alive(false);
    response.body() = std::move(reply.body);
    response.prepare_payload();
    http::write(socket, response, error);
    socket.shutdown(tcp::socket::shutdown_both, error);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_ = false;
};

// The program under test as a child process; killed if the test ends while it runs. What
// it writes to its standard error goes on to ours as it comes, and is kept, so that a test
// can tell why the program ended.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& environment) {
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& entry : environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    stderr_ = pipe_fds[0];
    tee_ = std::thread([this] { tee_stderr(); });
  }

  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The program's own helpers may hold the pipe a moment longer; stop reading once
    // what is there has been passed on.
    tee_stop_ = true;
    if (tee_.joinable()) {
      tee_.join();
    }
    if (stderr_ >= 0) {
      close(stderr_);
    }
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0 || status_.has_value(); }

  // Whether the program has ended by now (its status is then kept for `wait`).
  bool ended() {
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
      }
    }
    return status_.has_value();
  }

  // The wait status once the program has ended; nothing if it still runs after
  // `timeout` (a hang guard).
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended()) {
      if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }

  // How the program ended and what it wrote to its standard error, for a failure message.
  std::string account() {
    std::string text;
    if (!ended()) {
      text = "the program still runs";
    } else if (WIFEXITED(*status_)) {
      text = "the program exited with status " + std::to_string(WEXITSTATUS(*status_));
    } else {
      text = "the program was ended by signal " + std::to_string(WTERMSIG(*status_));
    }
    // Give the last lines a moment to come through the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(output_mutex_);
    return text + (output_.empty() ? "; it wrote nothing to stderr" : "; its stderr:\n" + output_);
  }

 private:
  void tee_stderr() {
    char buffer[4096];
    for (;;) {
      pollfd pending{stderr_, POLLIN, 0};
      int ready = poll(&pending, 1, 100);
      if (ready == 0) {
        if (tee_stop_) {
          return;
        }
        continue;
      }
      ssize_t n = ready > 0 ? read(stderr_, buffer, sizeof buffer) : -1;
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        return;
      }
      ssize_t ignored = write(STDERR_FILENO, buffer, static_cast<size_t>(n));
      (void)ignored;
      std::lock_guard lock(output_mutex_);
      output_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stderr_ = -1;
  std::thread tee_;
  std::atomic<bool> tee_stop_ = false;
  std::mutex output_mutex_;
  std::string output_;
};

// JSON reports that pages post, waited for by their "phase".
class Reports {
 public:
  void add(nlohmann::json report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }

  // Keeps the report when `request` is a page's POST /report; whether it was one.
  bool take(const http::request<http::string_body>& request) {
    if (request.method() != http::verb::post || request.target() != "/report") {
      return false;
    }
    add(nlohmann::json::parse(request.body(), nullptr, false));
    return true;
  }

  // From now on a wait also ends when `program` does: a page of a program that has
  // ended reports nothing more.
  void watch(Program& program) { program_ = &program; }

  // The first report of `phase`; nothing when none came within `timeout` (a guard
  // against a hang, not a time limit the program must meet). A real wait (a timeout
  // above zero) cut short by the end of the watched program is a failure of its own,
  // told in the program's words.
  std::optional<nlohmann::json> wait_for(const std::string& phase,
                                         std::chrono::seconds timeout = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool ended = program_ != nullptr && program_->ended();
      {
        std::unique_lock lock(mutex_);
        auto slice = std::min(deadline, std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(ended ? 0 : 200));
        std::optional<nlohmann::json> found;
        changed_.wait_until(lock, slice, [&] {
          for (const auto& report : reports_) {
            if (report.value("phase", "") == phase) {
              found = report;
              return true;
            }
          }
          return false;
        });
        if (found) {
          return found;
        }
      }
      if (ended) {
        if (timeout.count() > 0) {
          ADD_FAILURE() << "the program ended before the page reported \"" << phase
                        << "\": " << program_->account();
        }
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> reports_;
  Program* program_ = nullptr;
};

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovik-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `text` with every `from` replaced by `to`.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The environment of this process with `overrides` ("NAME=value") put in and the
// names in `removed` taken out.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                                 const std::vector<std::string>& removed = {}) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string name = name_of(text);
    bool drop = false;
    for (const auto& r : removed) {
      drop = drop || r == name;
    }
    for (const auto& o : overrides) {
      drop = drop || name_of(o) == name;
    }
    if (!drop) {
      result.push_back(text);
    }
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// The environment of this process for a user whose home is `home`: the XDG folders are
// left to their defaults under it.
inline std::vector<std::string> home_environment(const std::filesystem::path& home) {
  return environment_with({"HOME=" + home.string()},
                          {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"});
}

// Calls `visit` with each mapped, viewable top-level window titled `title` on the X
// display of this process, until it answers false; false without a display.
inline bool each_viewable_window_titled(
    const std::string& title,
    const std::function<bool(Display*, Window, const XWindowAttributes&)>& visit) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    bool more = true;
    for (unsigned i = 0; i < count && more; ++i) {
      XWindowAttributes attributes;
      char* name = nullptr;
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable && XFetchName(display, children[i], &name) != 0 &&
          name != nullptr && title == name) {
        more = visit(display, children[i], attributes);
      }
      if (name != nullptr) {
        XFree(name);
      }
    }
    if (children != nullptr) {
      XFree(children);
    }
  }
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

// The number of top-level windows titled `title` that are mapped and viewable on the
// X display of this process; -1 without a display.
inline int viewable_windows_titled(const std::string& title) {
  int found = 0;
  bool display = each_viewable_window_titled(title, [&](Display*, Window, const auto&) {
    ++found;
    return true;
  });
  return display ? found : -1;
}

// Asks every viewable top-level window titled `title` to close, as a window manager does
// when the user clicks its close button (a WM_DELETE_WINDOW client message); the number
// of windows asked, -1 without a display.
inline int close_windows_titled(const std::string& title) {
  int asked = 0;
  bool display =
      each_viewable_window_titled(title, [&](Display* display, Window window, const auto&) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        ++asked;
        return true;
      });
  return display ? asked : -1;
}

// Presses the keys (X key names) in order and releases them in reverse, as the user
// would on the focused window; false when the display or a key name is unknown.
inline bool press_keys(const std::vector<std::string>& names) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  std::vector<KeyCode> codes;
  for (const auto& name : names) {
    KeySym symbol = XStringToKeysym(name.c_str());
    KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0) {
      XCloseDisplay(display);
      return false;
    }
    codes.push_back(code);
  }
  for (KeyCode code : codes) {
    XTestFakeKeyEvent(display, code, True, CurrentTime);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

// Whether the top-level window titled `title`, the only viewable one, shows a pixel of
// this colour (each channel within `tolerance`).
inline bool window_shows_colour(const std::string& title, unsigned red, unsigned green,
                                unsigned blue, unsigned tolerance = 8) {
  bool found = false;
  each_viewable_window_titled(
      title, [&](Display* display, Window window, const XWindowAttributes& attributes) {
        XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        for (int y = 0; image != nullptr && y < image->height && !found; ++y) {
          for (int x = 0; x < image->width && !found; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            auto near = [&](unsigned long mask, unsigned want) {
              unsigned shift = 0;
              while (((mask >> shift) & 1U) == 0) {
                ++shift;
              }
              unsigned value = static_cast<unsigned>((pixel & mask) >> shift);
              return value + tolerance >= want && value <= want + tolerance;
            };
            found = near(image->red_mask, red) && near(image->green_mask, green) &&
                    near(image->blue_mask, blue);
          }
        }
        if (image != nullptr) {
          XDestroyImage(image);
        }
        return !found;
      });
  return found;
}

}  // namespace trovik::e2e
