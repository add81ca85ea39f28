#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "settings_text.hpp"
#include "startup.hpp"

namespace trovik {
namespace fs = std::filesystem;
namespace {

// The whole content of a regular file, or nothing.
std::optional<std::string> read_regular_file(const fs::path& path) {
  // Non-blocking so that a FIFO standing at the path cannot hang the caller.
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  if (posix::read_all(fd.get(), content)) {
    return std::nullopt;
  }
  return content;
}

// Where the new content goes: a link's final target, so that a settings file kept
// elsewhere through a symbolic link stays a link.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    auto target = fs::canonical(path, ec);
    if (!ec) {
      return target;
    }
  }
  return path;
}

std::string temp_name_for(const fs::path& target) {
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", os_random_word(), os_random_word());
  return "." + target.filename().string() + ".tmp-" + suffix;
}

// Replaces the file's content as one step: the text goes to a fresh file beside it,
// reaches the disk, then takes the old file's name (and its permissions). A failure at
// any point leaves the old file exactly as it was, except where the directory refuses the
// fresh file (see below).
std::optional<std::string> replace_file(const fs::path& path, std::string_view text) {
  const fs::path target = write_target(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    return text::os_error_text(errno);
  }
  if (exists) {
    // A file that may not be written keeps refusing writes, even though its directory
    // would allow a new file to take its place.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
      return text::os_error_text(errno);
    }
    ::close(probe);
  }

  fs::path directory = target.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  fs::path temp;
  int temp_fd = -1;
  for (int attempt = 0; attempt < 8 && temp_fd < 0; ++attempt) {
    temp = directory / temp_name_for(target);
    // A new file gets 0666 less the umask; an existing one's mode is copied below.
    temp_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     exists ? 0600 : 0666);
    if (temp_fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (temp_fd < 0) {
    // A directory that takes no new files (no write permission, immutable) may still hold
    // a file that may be written: then the file is rewritten in place, its old content at
    // risk only for this once. Other failures (no space, no inodes) keep the file whole.
    if (errno == EACCES || errno == EPERM) {
      return posix::write_file(target, text, 0666);
    }
    return text::os_error_text(errno);
  }
  posix::Fd fd(temp_fd);
  const auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return text::os_error_text(error);
  };
  if (exists) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return fail(errno);
    }
    // Only possible for a privileged process; a file of another owner otherwise becomes
    // ours, as any rewrite by us would leave it.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (auto error = posix::write_all(fd.get(), text)) {
    ::unlink(temp.c_str());
    return error;
  }
  if (::fsync(fd.get()) != 0) {
    return fail(errno);
  }
  if (fd.close() != 0) {
    return fail(errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(errno);
  }
  // The rename itself reaches the disk with the directory; a failure here loses nothing.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> settings_path(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) {
    return std::nullopt;
  }
  return *dir / SETTINGS_FILE_NAME;
}

nlohmann::json read_settings(const shell::AppHandle& app) {
  const auto path = settings_path(app);
  if (!path) {
    return nlohmann::json::object();
  }
  const auto content = read_regular_file(*path);
  return content ? settings_from_text(*content) : nlohmann::json::object();
}

std::optional<std::string> write_setting(const shell::AppHandle& app, std::string_view key,
                                         nlohmann::json value) {
  const auto path = settings_path(app);
  if (!path) {
    return std::string(NO_APP_DATA_DIR_MESSAGE);
  }
  nlohmann::json record = read_settings(app);
  if (!record.is_object()) {
    record = nlohmann::json::object();
  }
  record[std::string(key)] = std::move(value);

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return text::os_error_text(ec.value());
  }
  return replace_file(*path, settings_text(record));
}

std::optional<std::string> get_wsl_distro(const shell::AppHandle& app) {
  const auto record = read_settings(app);
  if (record.is_object()) {
    const auto it = record.find(WSL_DISTRO_KEY);
    if (it != record.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> set_wsl_distro(const shell::AppHandle& app, std::string distro) {
  return write_setting(app, WSL_DISTRO_KEY, std::move(distro));
}

bool get_staging_mode(const shell::AppHandle& app) {
  const auto record = read_settings(app);
  if (!record.is_object()) {
    return false;
  }
  const auto it = record.find(STAGING_MODE_KEY);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> set_staging_mode(const shell::AppHandle& app, bool enabled) {
  return write_setting(app, STAGING_MODE_KEY, enabled);
}

}  // namespace trovik
