#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::manifest {

// One file carried in the executable: its path ("/" and its name) and its bytes as one
// Brotli stream. Both refer to constant data.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

// The files that the shell serves on our own page origin. Entries are decompressed anew
// on every lookup; nothing is cached. Lookups only read, so any thread may make them.
class AssetTable {
 public:
  // The table of this build: "/icon.png" and "/splashscreen.html".
  static AssetTable embedded();

  explicit AssetTable(std::vector<EmbeddedAsset> entries);

  // The decompressed bytes of the entry whose path equals `path` exactly, in a buffer of
  // the caller's own; nothing for an unknown path or a stream that does not decompress.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const;

  // The entries in table order, with their stored (compressed) bytes.
  std::vector<EmbeddedAsset> list_entries() const;

  // The content-security-policy hashes the shell would add to the page at `path`: the
  // global ones, then the page's own. This table holds none.
  std::vector<std::string> policy_hashes(std::string_view path) const;

 private:
  std::vector<EmbeddedAsset> entries_;
  std::vector<std::string> global_csp_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_csp_hashes_;
};

}  // namespace trovik::manifest
