#include "shell/plugins/process_plugin.hpp"

#include <fcntl.h>

#include <climits>
#include <iterator>

#include <glib.h>

#include "common/fd.hpp"

namespace trovik::shell {

std::optional<std::string> spawn_detached(const std::filesystem::path& executable,
                                          const std::vector<std::string>& argv) {
  // GLib closes every descriptor but the standard three in the child, so the new
  // instance does not inherit (and keep bound) this one's listening sockets; without
  // G_SPAWN_DO_NOT_REAP_CHILD it double-forks, so no zombie is left behind either.
  std::vector<char*> raw;
  raw.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& arg : argv) {
    raw.push_back(const_cast<char*>(arg.c_str()));
  }
  raw.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr,
                     nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  return std::nullopt;
}

std::filesystem::path executable_from_link(std::string link_target) {
  constexpr std::string_view deleted = " (deleted)";
  if (link_target.size() > deleted.size() && link_target.ends_with(deleted)) {
    link_target.resize(link_target.size() - deleted.size());
  }
  return link_target;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return "/proc/self/exe";
  }
  return executable_from_link(target.string());
}

std::vector<std::string> own_arguments() {
  std::string all;
  posix::Fd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (file.valid()) {
    (void)posix::read_all(file.get(), all);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

ProcessPlugin::ProcessPlugin(Relauncher relaunch) : relaunch_(std::move(relaunch)) {}

bool ProcessPlugin::invoke(std::shared_ptr<AppHandle> app, std::string_view command,
                           InvokeCall& call, const manifest::UrlScope& /*scope*/) {
  if (command == "exit") {
    const auto code = call.args.find("code");
    if (code == call.args.end() || !code->is_number_integer() || *code < INT_MIN ||
        *code > INT_MAX) {
      call.responder->reject(invalid_args_text("exit", "code", "expected an integer exit code"));
      return true;
    }
    call.responder->resolve(nullptr);
    app->exit(code->get<int>());
    return true;
  }
  if (command == "restart") {
    // The old instance ends only once the new one has started: a failed start leaves
    // the user with the running program and the page with the reason.
    if (auto error = relaunch_(running_executable(), own_arguments())) {
      call.responder->reject(*error);
      return true;
    }
    call.responder->resolve(nullptr);
    app->exit(0);
    return true;
  }
  return false;
}

}  // namespace trovik::shell
