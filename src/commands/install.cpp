/*
 * Installs or updates the command-line tool as coroutines that send their progress to the page as
 * events and return an error text or nothing. An install runs in a fixed order: make a private
 * work directory, stream the archive into it, check its signature, unpack it, run one privileged
 * shell command through sudo, then ask the new binary for its version. Each step relies on what
 * the one before left in the work directory, and a failing step up to the sudo command ends the
 * run. Blocking work goes through run_blocking as named std::function values, while the events are
 * sent from the coroutine itself.
 */
#include "commands/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <glib.h>

#include "commands/install_download.hpp"
#include "commands/install_unpack.hpp"
#include "commands/trovik_cli.hpp"
#include "common/child_process.hpp"
#include "common/fd.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "trovik/build_config.hpp"
#include "updater/download.hpp"
#include "updater/minisign.hpp"

namespace trovik::commands {
namespace {

// A signature file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t MAX_SIGNATURE_BYTES = 16 * 1024;

// sudo writes its prompt and its complaints in the user's language, and Debian's prompt
// names the user ("[sudo] password for NAME:"). The replay drops prompt lines by
// "Password:" and a wrong password is told by English markers, so sudo gets the prompt and
// the locale in which its texts are those.
std::vector<posix::EnvChange> sudo_environment() {
  return {{"SUDO_PROMPT", "Password:"}, {"LC_ALL", "C"}, {"LANG", "C"}, {"LANGUAGE", std::nullopt}};
}

// Every step below that waits for a child, reads a whole archive or unpacks it runs on the
// blocking pool: the runtime's workers also serve the local server. Call sites pass named
// values only: GCC 12 destroys the temporaries of a co_await operand twice.
boost::asio::awaitable<posix::ChildRun> run_child_blocking(shell::AppHandle& app,
                                                           std::vector<std::string> argv,
                                                           posix::ChildInput input,
                                                           std::vector<posix::EnvChange> env = {}) {
  // The closure owns the arguments, the input and the environment, so the work on the pool refers
  // to nothing in the caller's frame.
  std::function<posix::ChildRun()> work = [argv = std::move(argv), input = std::move(input),
                                           env = std::move(env)] {
    return posix::run_child(argv, input, std::nullopt, env);
  };
  return run_blocking(app, std::move(work));
}

// An install's percentages rise through fixed points: 2 and 3 for preparation, 5 to 70 for the
// download, then 72, 82, 94, 97, 99 and 100. A new stage needs a number between those of its
// neighbours, or the page sees progress go backwards.
void emit_progress(shell::AppHandle& app, int percent, const std::string& stage) {
  app.emit(std::string(INSTALL_PROGRESS_EVENT), {{"percent", percent}, {"stage", stage}});
}

void emit_done(shell::AppHandle& app, bool success) {
  app.emit(std::string(INSTALL_DONE_EVENT), {{"success", success}});
}

// Fills each "{}" from left to right. With "stable", "linux" and "x64",
// "/channels/{}/trovik-{}-{}.tar.gz" becomes "/channels/stable/trovik-linux-x64.tar.gz". Surplus
// values are dropped and surplus placeholders stay as they are.
std::string fill_placeholders(std::string text, std::initializer_list<std::string_view> values) {
  std::size_t from = 0;
  for (const auto value : values) {
    const auto at = text.find("{}", from);
    if (at == std::string::npos)
      break;
    text.replace(at, 2, value);
    // The search resumes behind the inserted value, so a value that itself contains "{}" is not
    // filled by the next one.
    from = at + value.size();
  }
  return text;
}

// One word for bash: GLib wraps the text in single quotes and writes each quote in it as '\''.
std::string shell_quote(const std::string& text) {
  // g_shell_quote returns memory that the caller owns; it is copied into a std::string and then
  // released with g_free.
  gchar* quoted = g_shell_quote(text.c_str());
  std::string word = quoted;
  g_free(quoted);
  return word;
}

// Awaits the archive's body into `fd`, one chunk at a time, with a progress event per
// chunk when the length is known.
boost::asio::awaitable<CommandError> receive_archive(shell::AppHandle& app,
                                                     updater::Download& download,
                                                     std::uint64_t total, int fd) {
  std::uint64_t received = 0;
  for (;;) {
    auto event = co_await download.next();
    if (auto* failed = std::get_if<updater::DownloadFailed>(&event)) {
      co_return "Download error: " + failed->error;
    }
    // The finished event is the one successful way out of this loop; a failed event or a failed
    // write returns a text instead.
    if (std::holds_alternative<updater::DownloadFinished>(event))
      co_return std::nullopt;
    // An event that is neither failure, end nor chunk carries no bytes to store, so the loop just
    // waits for the next one.
    auto* chunk = std::get_if<updater::DownloadChunk>(&event);
    if (chunk == nullptr)
      continue;
    if (auto error = posix::write_all(fd, chunk->bytes))
      co_return "Write error: " + *error;
    received += chunk->bytes.size();
    // A total of 0 stands for an unknown length. Skipping the event then also keeps
    // download_percent from dividing by zero.
    if (total != 0)
      emit_progress(app, download_percent(received, total), "Downloading...");
  }
}

// Fetches the small signature file first, then parses the key and verifies the archive on the
// blocking pool, since verifying reads the archive from disk. A failed fetch, an unusable key and
// a failed verification each give an error text, and the caller unpacks only when there is none.
boost::asio::awaitable<CommandError> check_signature(shell::AppHandle& app,
                                                     const InstallConfig& config,
                                                     const std::string& url,
                                                     const std::filesystem::path& archive) {
  auto signature = co_await fetch_small(app, url + ".minisig", MAX_SIGNATURE_BYTES);
  if (!signature.body)
    co_return "Signature download failed: " + signature.error;
  // Key, signature and path are held by value, because the closure runs on another thread than
  // this coroutine's.
  std::function<CommandError()> verify = [public_key = config.release_public_key,
                                          signature = std::move(*signature.body), archive] {
    auto key = minisign::parse_public_key(public_key);
    if (auto* error = std::get_if<std::string>(&key)) {
      return CommandError("Signature check failed: " + *error);
    }
    if (auto error =
            minisign::verify_file(std::get<minisign::PublicKey>(key), signature, archive)) {
      return CommandError("Signature check failed: " + *error);
    }
    return CommandError();
  };
  co_return co_await run_blocking(app, std::move(verify));
}

// Runs on the blocking pool. The descriptor belongs to unpack_tar_gz from the call on, which
// closes it on success and on failure, so it must not be closed here as well.
CommandError extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& work_dir) {
  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0)
    return "Failed to open tarball: " + text::os_error_text(errno);
  if (auto error = unpack_tar_gz(archive_fd, work_dir))
    return "Extraction failed: " + *error;
  return std::nullopt;
}

}  // namespace

// The three "{}" in the URL are filled in the order channel, system, processor, which must match
// the value list in install_trovik_from_channel. The bare "sudo" is looked up on PATH.
InstallConfig InstallConfig::production() {
  return InstallConfig{
      .release_url = std::string(build::CLI_RELEASE_HOST) + "/channels/{}/trovik-{}-{}.tar.gz",
      .release_public_key = std::string(build::CLI_RELEASE_PUBKEY),
      .lib_dir = CLI_LIB_DIR,
      .bin_path = CLI_BIN_PATH,
      .work_root = "/tmp",
      .sudo_program = "sudo",
  };
}

// Maps the download onto its share of the whole install: half of the bytes gives 0.5 * 65 + 5 =
// 37.5, cut to 37. The division is done in double, as integer division would give 0 until the last
// byte.
int download_percent(std::uint64_t received, std::uint64_t total) {
  double percent = static_cast<double>(received) / static_cast<double>(total) * 65.0 + 5.0;
  if (percent < 0.0)
    percent = 0.0;
  if (percent > 255.0)
    percent = 255.0;
  return static_cast<int>(percent);
}

void emit_line(shell::AppHandle& app, const std::string& line) {
  app.emit(std::string(INSTALL_OUTPUT_EVENT), {{"line", line}});
}

// Builds a bash script of one command per line, and runs nothing itself. Every path is quoted
// before it is joined in, so spaces and quotes in a path stay part of one word. The script expects
// the unpacked tree at work_dir/trovik.
std::string install_shell_command(const InstallConfig& config,
                                  const std::filesystem::path& work_dir) {
  // The staging copy, the previous tree and the new link get names beside their final
  // places (so every rename stays on one file system), unique to this run through the
  // work directory's own unique suffix.
  const std::string suffix = work_dir.filename().string();
  // Suffixes are appended to the path text, so a lib_dir of /a/trovik and a work directory named
  // trovik-installAb12Cd give the sibling /a/trovik.new-trovik-installAb12Cd.
  const auto lib_path = config.lib_dir.lexically_normal();
  const auto bin_path = config.bin_path.lexically_normal();
  const auto lib = shell_quote(lib_path.string());
  const auto bin = shell_quote(bin_path.string());
  const auto stage = shell_quote(lib_path.string() + ".new-" + suffix);
  const auto old = shell_quote(lib_path.string() + ".old-" + suffix);
  const auto link = shell_quote(bin_path.string() + ".new-" + suffix);
  const auto source = shell_quote((work_dir / "trovik").string());
  const auto target = shell_quote((lib_path / "bin" / "trovik").string());
  // The order matters: copy to the staging name, move the present tree aside, move the staged one
  // in, delete the old one, then replace the link. "set -e" stops at the first failure, and the
  // exit trap removes the staging copy and the new link, which no longer exist under those names
  // after a success. The "-L" test catches a dangling link, which "-e" reports as absent. "mv -T"
  // renames onto the exact name instead of moving into an existing directory. If moving the staged
  // tree in fails, the old tree goes back and mv's status is kept.
  const std::string lines[] = {
      "set -e",
      "mkdir -p -- " + shell_quote(lib_path.parent_path().string()) + " " +
          shell_quote(bin_path.parent_path().string()),
      "cleanup() { rm -rf -- " + stage + " " + link + "; }",
      "trap cleanup EXIT",
      "cp -R --preserve=mode,timestamps -- " + source + " " + stage,
      "if [ -e " + lib + " ] || [ -L " + lib + " ]; then rm -rf -- " + old + "; mv -T -- " + lib +
          " " + old + "; fi",
      "mv -T -- " + stage + " " + lib + " || { status=$?; if [ -e " + old + " ]; then mv -T -- " +
          old + " " + lib + "; fi; exit $status; }",
      "rm -rf -- " + old,
      "ln -s -- " + target + " " + link,
      "mv -Tf -- " + link + " " + bin,
  };
  std::string command;
  // Each entry ends in a newline, so bash reads the entries as separate commands and "set -e"
  // applies to each of them.
  for (const auto& line : lines)
    command += line + "\n";
  return command;
}

// Takes its parameters by value because a coroutine outlives the call that started it. A failure
// is returned as text, and the done event is sent only at the very end, after a complete run.
boost::asio::awaitable<CommandError> install_trovik_from_channel(
    std::shared_ptr<shell::AppHandle> app, std::string password, std::string channel,
    InstallConfig config) {
  // mkdtemp replaces the six X in place and creates the directory for this user alone, so the
  // string must be writable, and it holds the real name only after the call.
  std::string pattern = (config.work_root / "trovik-installXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    co_return "Failed to create temp dir: " + text::os_error_text(errno);
  }
  const std::filesystem::path work_dir = pattern;

  emit_progress(*app, 2, "Detecting platform...");
  emit_line(*app,
            "Platform detected: " + std::string(SYSTEM_WORD) + "/" + std::string(PROCESSOR_WORD));
  emit_progress(*app, 3, "Preparing...");

  const auto url = fill_placeholders(config.release_url, {channel, SYSTEM_WORD, PROCESSOR_WORD});
  emit_line(*app, "Downloading from " + url);

  const auto archive_path = work_dir / CLI_ARCHIVE_NAME;
  {
    // The block ends the download and closes the archive file before the signature check opens the
    // same path again.
    updater::Download download(*app, app->executor(), updater::DownloadRequest{.url = url});
    auto first = co_await download.next();
    if (auto* failed = std::get_if<updater::DownloadFailed>(&first)) {
      co_return "Download failed: " + failed->error;
    }
    // The first event that is not a failure has to be the response; std::get throws for any other
    // kind. The status is checked before the file is created, so an error page is not saved as an
    // archive.
    const auto& response = std::get<updater::DownloadResponse>(first);
    if (response.status < 200 || response.status > 299) {
      co_return "Download failed: HTTP " + http_status_text(response.status);
    }
    const std::uint64_t total = response.content_length.value_or(0);

    posix::Fd archive(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!archive.valid())
      co_return "Failed to create temp file: " + text::os_error_text(errno);
    if (auto error = co_await receive_archive(*app, download, total, archive.get()))
      co_return error;
  }
  emit_line(*app, "Download complete");

  // This must stay ahead of the extraction: the unpacked files are later copied into place with
  // root rights, and the signature covers the archive, not the files.
  if (auto error = co_await check_signature(*app, config, url, archive_path))
    co_return error;

  emit_progress(*app, 72, "Extracting...");
  emit_line(*app, "Extracting tarball...");
  std::function<CommandError()> extract = [archive_path, work_dir] {
    return extract_archive(archive_path, work_dir);
  };
  if (auto error = co_await run_blocking(*app, std::move(extract)))
    co_return error;
  emit_line(*app, "Extraction complete");

  emit_progress(*app, 82, "Installing...");
  emit_line(*app, "Installing to " + config.lib_dir.string() + "...");
  // The password goes to sudo's standard input and nowhere else; a failed write (sudo
  // may not ask) is ignored, as the exit status and standard error tell the outcome.
  std::vector<std::string> sudo_argv = {config.sudo_program.string(), "-S", "bash", "-c",
                                        install_shell_command(config, work_dir)};
  // With -S sudo reads the password from standard input up to a line end, hence the added newline.
  auto sudo_input = posix::ChildInput::given(password + "\n");
  auto sudo_env = sudo_environment();
  const auto privileged = co_await run_child_blocking(*app, std::move(sudo_argv),
                                                      std::move(sudo_input), std::move(sudo_env));
  if (!privileged.ran())
    co_return "Failed to run install: " + privileged.error;
  const auto& output = *privileged.output;
  const auto err = text::utf8_lossy(output.stderr_bytes);
  // Standard output is replayed as one trimmed event even when it has several lines, while
  // standard error below goes out line by line.
  if (!output.stdout_bytes.empty()) {
    emit_line(*app, std::string(text::trim(text::utf8_lossy(output.stdout_bytes))));
  }
  for (const auto& line : text::split_lines(err)) {
    if (!line.empty() && line.find("Password:") == std::string::npos)
      emit_line(*app, line);
  }
  // The markers are searched only after a non-zero exit, because sudo can complain about a first
  // attempt and still succeed. A failure without a marker, such as a copy that ran out of space,
  // is reported with the whole error text.
  if (!output.succeeded()) {
    for (const char* marker : {"incorrect password", "Sorry", "Authentication"}) {
      if (err.find(marker) != std::string::npos)
        co_return "Incorrect password. Please try again.";
    }
    co_return "Install failed: " + std::string(text::trim(err));
  }

  emit_progress(*app, 94, "Installing...");
  emit_line(*app, "Symlink created at " + config.bin_path.string());
  emit_progress(*app, 97, "Verifying...");
  std::function<std::optional<std::string>()> query_version = [bin = config.bin_path] {
    return get_trovik_version(bin);
  };
  // An unanswered version query only gives a warning, as the privileged command has already
  // succeeded by now.
  if (const auto version = co_await run_blocking(*app, std::move(query_version))) {
    emit_line(*app, "Verified: " + *version);
  } else {
    emit_line(*app, "Warning: could not verify binary, but install may still have succeeded");
  }

  emit_progress(*app, 99, "Cleaning up...");
  // The error_code overload of remove_all reports failure without throwing, and the result is
  // dropped, so leftover files cannot turn a finished install into an error.
  std::function<bool()> clean_up = [work_dir] {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
    return !ignored;
  };
  (void)co_await run_blocking(*app, std::move(clean_up));
  emit_progress(*app, 100, "Done!");
  emit_line(*app, "Trovik CLI installed successfully!");
  emit_done(*app, true);
  co_return std::nullopt;
}

// The channel word becomes the first part filled into the URL; the configuration is the production
// default.
boost::asio::awaitable<CommandError> install_trovik(std::shared_ptr<shell::AppHandle> app_handle,
                                                    std::string password) {
  co_return co_await install_trovik_from_channel(std::move(app_handle), std::move(password),
                                                 "stable");
}

boost::asio::awaitable<CommandError> install_trovik_beta(
    std::shared_ptr<shell::AppHandle> app_handle, std::string password) {
  co_return co_await install_trovik_from_channel(std::move(app_handle), std::move(password),
                                                 "beta");
}

// Unlike an install, this needs no password, download or signature check here: the installed tool
// does the work, and its output is replayed after it has exited.
boost::asio::awaitable<CommandError> update_trovik_beta(
    std::shared_ptr<shell::AppHandle> app_handle, InstallConfig config) {
  auto& app = *app_handle;
  emit_line(app, "Running: trovik update beta");
  // The runner reports a failed start and a failed wait alike; a failed start is the one
  // that happens (a missing or unusable tool), so its text is the one given.
  // The tool reads nothing from the program's own terminal: it runs unattended.
  std::vector<std::string> argv = {config.bin_path.string(), std::string(tool::UPDATE_WORD),
                                   std::string(tool::BETA_WORD)};
  auto no_input = posix::ChildInput::empty();
  const auto update = co_await run_child_blocking(app, std::move(argv), std::move(no_input));
  if (!update.ran())
    co_return "Failed to run trovik update beta: " + update.error;
  const auto& output = *update.output;
  for (const auto& line : text::split_lines(text::utf8_lossy(output.stdout_bytes))) {
    emit_line(app, line);
  }
  const auto err = text::utf8_lossy(output.stderr_bytes);
  for (const auto& line : text::split_lines(err)) {
    if (!line.empty())
      emit_line(app, line);
  }
  // Sent for either exit status, after the replay, so the page has all output lines before it
  // learns the outcome.
  emit_done(app, output.succeeded());
  if (output.succeeded())
    co_return std::nullopt;
  co_return "trovik update beta failed: " + std::string(text::trim(err));
}

}  // namespace trovik::commands
