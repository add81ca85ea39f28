/*
 * Builds small gzip-compressed pax tar archives on disk for the install tests. A test describes
 * the members with the factory functions, and the writer turns each description into one header
 * plus its data, in the order given. The first failed step ends the loop, and the archive is still
 * closed and freed before the result is returned. Parent directories are not added and paths are
 * not cleaned, so a test can write a member such as "../x".
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trovik::testing {

// One member of a test archive: a regular file, a directory (path ending in "/"), or a
// symbolic link when link_target is set. Paths are written exactly as given.
struct ArchiveMember {
  std::string path;
  std::string content;
  int mode = 0644;
  std::string link_target;
  long mtime = 1600000000;

  static ArchiveMember file(std::string path, std::string content, int mode = 0644,
                            long mtime = 1600000000) {
    return {std::move(path), std::move(content), mode, {}, mtime};
  }
  static ArchiveMember dir(std::string path) { return {std::move(path), {}, 0755, {}, 1600000000}; }
  static ArchiveMember link(std::string path, std::string target) {
    return {std::move(path), {}, 0777, std::move(target), 1600000000};
  }
};

// Writes a gzip-compressed tar archive; answers false when libarchive refused something.
inline bool write_tar_gz(const std::filesystem::path& file,
                         const std::vector<ArchiveMember>& members) {
  // The writer is freed at the end on success and on failure alike, since the loop leaves by break
  // and not by return.
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  bool ok = archive_write_open_filename(out, file.c_str()) == ARCHIVE_OK;
  for (const auto& member : members) {
    if (!ok)
      break;
    archive_entry* entry = archive_entry_new();
    const bool directory = !member.path.empty() && member.path.back() == '/';
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_mtime(entry, member.mtime, 0);
    if (!member.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, member.link_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, member.mode);
      // The size has to be set before the header is written, because a tar header states how many
      // data bytes follow it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
    }
    ok = archive_write_header(out, entry) == ARCHIVE_OK;
    if (ok && !member.content.empty()) {
      ok = archive_write_data(out, member.content.data(), member.content.size()) ==
           static_cast<la_ssize_t>(member.content.size());
    }
    archive_entry_free(entry);
  }
  // Close stands on the left of && so that it runs even after an earlier failure.
  ok = archive_write_close(out) == ARCHIVE_OK && ok;
  archive_write_free(out);
  return ok;
}

}  // namespace trovik::testing
