/*
 * Creates a private directory for one run and writes and reads the configuration file inside it.
 * The directory is held open by a handle, and file access goes through that handle rather than the
 * path, so it reaches the same directory even if the path is later renamed or replaced.
 */
#include "server/config_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "common/text.hpp"
#include "common/tool_contract.hpp"
#include "server/ids.hpp"

namespace trovik::server {

std::variant<std::shared_ptr<const ConfigDir>, std::string> make_config_dir(
    const std::filesystem::path& base) {
  std::string name;
  try {
    name = "trovik-" + new_uuid_v4();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) {
    return text::os_error_text(ec.value());
  }
  std::filesystem::path path = base / name;
  // mkdir fails on an existing name, so the directory is always this run's own.
  if (mkdir(path.c_str(), 0700) != 0) {
    return text::os_error_text(errno);
  }
  // O_PATH gives a handle that serves as a base for openat; O_NOFOLLOW refuses a symbolic link in
  // the directory's place.
  posix::Fd handle(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid()) {
    // Saved first, since rmdir may overwrite errno.
    int error = errno;
    rmdir(path.c_str());
    return text::os_error_text(error);
  }
  return std::make_shared<const ConfigDir>(ConfigDir{std::move(path), std::move(handle)});
}

std::optional<std::string> write_config_file(const ConfigDir& dir, std::string_view text,
                                             mode_t mode) {
  // `mode` applies only when the file is created; an existing one is emptied and keeps its
  // permissions.
  posix::Fd file(openat(dir.handle.get(), std::string(tool::CONFIG_FILE_NAME).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    return text::os_error_text(errno);
  }
  if (auto error = posix::write_all(file.get(), text)) {
    return error;
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (file.close() != 0) {
    return text::os_error_text(errno);
  }
  return std::nullopt;
}

std::optional<std::string> read_config_file(const ConfigDir& dir) {
  posix::Fd file(
      openat(dir.handle.get(), std::string(tool::CONFIG_FILE_NAME).c_str(), O_RDONLY | O_CLOEXEC));
  std::string content;
  if (!file.valid() || posix::read_all(file.get(), content)) {
    return std::nullopt;
  }
  return content;
}

}  // namespace trovik::server
