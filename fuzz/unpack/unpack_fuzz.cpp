// The unpacker's entry policy: libarchive over a fuzzed (optionally gzip-compressed) tar,
// unpacked into a fresh directory. Whatever the archive holds, nothing outside that
// directory is created, changed or linked to. Input: the archive.
//
// A fault here would write outside the target, so as root the unpacking runs as the
// nobody user, whose writes cannot harm the machine.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/install_unpack.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VICTIM_TEXT = "must stay as it is\n";

struct Place {
  fs::path root;    // holds only `target` and `outside`
  fs::path target;  // where the archive goes
  fs::path victim;  // outside/victim, what an escape would reach
};

// Everything under `dir`, made writable and searchable again so that it can be removed
// (an archive may set any mode on what it creates).
void open_up(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

// Made with the first input and removed at exit; never destroyed, so that the removal at
// exit still finds it.
Place& place() {
  static Place* const made = [] {
    auto* made = new Place;
    Place& p = *made;
    std::string pattern = (fs::temp_directory_path() / "trovik-fuzz-unpack-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    p.root = pattern;
    p.target = p.root / "target";
    p.victim = p.root / "outside" / "victim";
    fs::create_directories(p.victim.parent_path());
    std::ofstream(p.victim) << VICTIM_TEXT;
    std::atexit([] {
      std::error_code ec;
      open_up(place().root);
      fs::remove_all(place().root, ec);
    });
    return made;
  }();
  return *made;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// As root, the unpacking (and the place it unpacks to) belongs to nobody for the while:
// libFuzzer's own files stay root's, wherever the build folder lies.
class AsNobody {
 public:
  AsNobody() : root_(geteuid() == 0) {
    if (root_ && (setegid(65534) != 0 || seteuid(65534) != 0)) {
      std::abort();
    }
  }
  ~AsNobody() {
    if (root_ && (seteuid(0) != 0 || setegid(0) != 0)) {
      std::abort();
    }
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool root_;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const AsNobody nobody;
  const Place& p = place();
  fs::create_directory(p.target);
  const int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  (void)trovik::commands::unpack_tar_gz(fd, p.target);

  // Nothing new beside the target, nothing new or changed in `outside`, no hard link to
  // the victim.
  std::error_code ec;
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(p.root, ec)) {
    beside += entry.path() != p.target && entry.path() != p.victim.parent_path();
  }
  std::size_t outside = 0;
  for (const auto& entry : fs::directory_iterator(p.victim.parent_path(), ec)) {
    outside += entry.path() != p.victim;
  }
  struct stat info {};
  if (beside != 0 || outside != 0 || lstat(p.victim.c_str(), &info) != 0 || info.st_nlink != 1 ||
      !S_ISREG(info.st_mode) || read_all(p.victim) != VICTIM_TEXT) {
    std::abort();
  }
  open_up(p.target);
  fs::remove_all(p.target, ec);
  if (ec) {
    std::abort();
  }
  return 0;
}
