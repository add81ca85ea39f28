/*
 * Installs a downloaded package in one of two ways: it replaces an AppImage file in place, or it
 * hands a .deb file to an external install command. The target decides which, and an AppImage path
 * takes precedence. Both ways check the leading bytes before touching the disk, then write the
 * package into a temporary directory that is removed on return, whether or not the install worked.
 * An empty Status means success, otherwise it holds the error text.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <gio/gio.h>

#include "common/fd.hpp"
#include "common/text.hpp"

namespace trovik::updater {
namespace {

constexpr std::string_view INVALID_FORMAT = "invalid updater binary format";
// pkexec's exit codes when the user dismissed the prompt or was not authorised.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORIZED = 127;

// The size is checked first, so input that is too short is simply no match. The AppImage mark,
// three bytes at offset 8, needs at least 11 bytes.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + at,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// An ELF file with the AppImage type-2 mark in its identification padding.
bool is_appimage(std::span<const std::uint8_t> bytes) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  return starts_with(bytes,
                     "\x7f"
                     "ELF") &&
         starts_with(bytes, std::string_view("AI\x02", 3), 8);
}

bool is_deb(std::span<const std::uint8_t> bytes) {
  // A .deb is an ar archive: the eight-byte archive signature, then the name of its first member.
  return starts_with(bytes, "!<arch>\ndebian-binary");
}

// A fresh owner-only directory, removed with its contents when dropped.
class TempDir {
 public:
  static std::optional<TempDir> make_in(const std::filesystem::path& parent) {
    std::string pattern = (parent / ".trovik-update-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::nullopt;
    }
    return TempDir(pattern);
  }
  // The source is emptied explicitly because a moved-from path has no guaranteed value. If it kept
  // its value, its destructor would delete the directory that the new owner still uses.
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

Status write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                  mode_t mode) {
  // O_EXCL refuses a name that already exists, symbolic links included. The umask may narrow the
  // mode given here, so that 0755 becomes 0700 under umask 077; the fchmod below sets the exact
  // bits.
  posix::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return text::os_error_text(errno);
  }
  if (auto failed = posix::write_all(
          fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return failed;
  }
  // The new file must be on disk before it replaces the old one.
  if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), mode) != 0) {
    return text::os_error_text(errno);
  }
  // Closed by hand rather than by the destructor, because close can still report a write error.
  if (fd.close() != 0) {
    return text::os_error_text(errno);
  }
  return std::nullopt;
}

Status install_appimage(const std::filesystem::path& appimage,
                        std::span<const std::uint8_t> package) {
  if (!is_appimage(package)) {
    return std::string(INVALID_FORMAT);
  }
  std::error_code ec;
  // Resolves symbolic links, because rename would otherwise replace the link and leave the file it
  // points to unchanged. If that fails, the path is used as given.
  std::filesystem::path target = std::filesystem::canonical(appimage, ec);
  if (ec) {
    target = appimage;
  }
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) {
    return "Failed to determine updater package extract path.";
  }
  // Staging next to the target normally keeps both on one file system, which rename requires.
  auto temp = TempDir::make_in(parent);
  if (!temp) {
    return "failed to create temporary directory";
  }
  mode_t mode = 0755;
  struct stat current {};
  if (::stat(target.c_str(), &current) == 0) {
    // Keeps the old file's permission bits, including set-id and sticky; 0755 applies only when
    // the old file cannot be examined.
    mode = current.st_mode & 07777;
  }
  std::filesystem::path staged = temp->path() / target.filename();
  if (auto failed = write_file(staged, package, mode)) {
    return failed;
  }
  // The rename swaps the file in one step, so the path leads to either the old or the complete new
  // file. On failure the old file stays and the staged one goes with the temporary directory.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    if (errno == EXDEV) {
      return "temp directory is not on the same mount point as the AppImage";
    }
    return text::os_error_text(errno);
  }
  return std::nullopt;
}

Status install_deb(const std::vector<std::string>& command, std::span<const std::uint8_t> package) {
  if (!is_deb(package)) {
    return std::string(INVALID_FORMAT);
  }
  if (command.empty()) {
    return "Failed to install package";
  }
  std::error_code ec;
  auto temp = TempDir::make_in(std::filesystem::temp_directory_path(ec));
  if (ec || !temp) {
    return "failed to create temporary directory";
  }
  std::filesystem::path file = temp->path() / "update.deb";
  if (auto failed = write_file(file, package, 0644)) {
    return failed;
  }
  // The array borrows its strings from command and file, so both must outlive the launch. The
  // package path goes last, followed by the null that ends the list.
  std::vector<const char*> argv;
  for (const auto& word : command) {
    argv.push_back(word.c_str());
  }
  argv.push_back(file.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
  if (process == nullptr) {
    g_clear_error(&error);
    return "Failed to install package";
  }
  std::unique_ptr<GSubprocess, decltype(&g_object_unref)> owned(process, g_object_unref);
  // The wait is needed because returning removes the temporary directory, and the command must
  // have finished with the package by then.
  if (!g_subprocess_wait(process, nullptr, &error)) {
    g_clear_error(&error);
    return "Failed to install package";
  }
  // A process ended by a signal has no exit status and falls through to the general message.
  if (g_subprocess_get_if_exited(process)) {
    int status = g_subprocess_get_exit_status(process);
    if (status == 0) {
      return std::nullopt;
    }
    if (status == PKEXEC_DISMISSED || status == PKEXEC_NOT_AUTHORIZED) {
      return "Authentication failed or was cancelled";
    }
  }
  return "Failed to install .deb package";
}

}  // namespace

InstallTarget InstallTarget::from_environment() {
  InstallTarget target;
  // An empty APPIMAGE counts as unset, which leaves the .deb way in force.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
    target.appimage = std::filesystem::path(appimage);
  }
  return target;
}

Status install_package(const InstallTarget& target, std::span<const std::uint8_t> package) {
  if (target.appimage) {
    return install_appimage(*target.appimage, package);
  }
  return install_deb(target.deb_install_command, package);
}

}  // namespace trovik::updater
