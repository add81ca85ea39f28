#pragma once

// The temporary directory of one tool run and the configuration file in it.
//
// The directory is made new and owner-only and is held open from that moment; the file
// is only ever opened relative to that handle and never through a link. The path alone
// is not enough: once the run has removed the directory, another local user can make a
// directory of the same name in the shared temporary directory (with the file as a link
// to some file of ours), and a write by path would go wherever that leads.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/fd.hpp"

namespace trovik::server {

struct ConfigDir {
  std::filesystem::path path;  // where it was made, as the tool is told
  posix::Fd handle;            // the directory itself, whatever happens to its name
};

// Makes "trovik-{uuid}" under `base` (missing parents of it made first) with mode 0700,
// and opens it. The error text on failure (an existing name counts as one).
std::variant<std::shared_ptr<const ConfigDir>, std::string> make_config_dir(
    const std::filesystem::path& base);

// Creates or truncates the configuration file inside `dir` (new files get `mode` less
// the umask) and writes `text` whole. A link in the file's place is refused, and a
// directory that has been removed takes no new file: its error text is that of a
// missing file.
std::optional<std::string> write_config_file(const ConfigDir& dir, std::string_view text,
                                             mode_t mode);

// The configuration file's bytes as they are now in `dir`; nothing when it cannot be read.
std::optional<std::string> read_config_file(const ConfigDir& dir);

}  // namespace trovik::server
