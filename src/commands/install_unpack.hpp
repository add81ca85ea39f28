#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Unpacking the command-line tool's release archive.
namespace trovik::commands {

// Unpacks the gzip-compressed tar stream read from `fd` (taken over and closed) into
// `target`, keeping permission bits and modification times. Entries whose path would lead
// outside `target` (absolute paths, "..", paths through a link) are skipped. Answers
// nothing on success, else the unpacker's error text.
std::optional<std::string> unpack_tar_gz(int fd, const std::filesystem::path& target);

}  // namespace trovik::commands
