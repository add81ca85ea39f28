#include "commands/install_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "common/fd.hpp"

namespace trovik::commands {
namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's own path (or link target) is checked before it is joined to the target
// directory, since libarchive's own checks would refuse the joined absolute path.
bool stays_inside(const char* path) {
  if (path == nullptr)
    return true;
  const std::filesystem::path relative(path);
  if (relative.is_absolute())
    return false;
  for (const auto& part : relative) {
    if (part == "..")
      return false;
  }
  return true;
}

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace

std::optional<std::string> unpack_tar_gz(int fd, const std::filesystem::path& target) {
  const posix::Fd owned(fd);
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) {
    return "out of memory";
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());

  std::error_code ignored;
  const auto base = std::filesystem::weakly_canonical(target, ignored);
  if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return error_of(reader.get());

  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF)
      break;
    if (status < ARCHIVE_WARN)
      return error_of(reader.get());
    const char* pathname = archive_entry_pathname(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // A damaged header that libarchive only warns about may leave the entry without a
    // name: there is nothing to place.
    if (pathname == nullptr || !stays_inside(pathname) || !stays_inside(hardlink))
      continue;
    archive_entry_copy_pathname(entry, (base / pathname).c_str());
    if (hardlink != nullptr)
      archive_entry_copy_hardlink(entry, (base / hardlink).c_str());

    const int header = archive_write_header(writer.get(), entry);
    if (header == ARCHIVE_FATAL)
      return error_of(writer.get());
    // ARCHIVE_FAILED: libarchive refused this entry (for instance a path through a link
    // that leads out); it is skipped and the rest is unpacked.
    if (header == ARCHIVE_FAILED)
      continue;
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF)
          break;
        if (read < ARCHIVE_WARN)
          return error_of(reader.get());
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return error_of(writer.get());
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return error_of(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return error_of(writer.get());
  return std::nullopt;
}

}  // namespace trovik::commands
