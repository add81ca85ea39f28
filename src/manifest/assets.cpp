/*
 * Keeps the embedded files compressed and unpacks one each time it is asked for. The table is
 * filled from the generated rows by copying their views, so the stored bytes stay where they are.
 * A lookup walks the entries in order and passes the first match to the decoder, which moves the
 * data through two fixed buffers into a growing result.
 */
#include "manifest/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "manifest/generated.hpp"

namespace trovik::manifest {
namespace {

constexpr std::size_t WORK_BUFFER_SIZE = 4096;

// Decompresses one whole Brotli stream. Nothing when the stream is corrupt, cut short or
// followed by further bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> output;
  output.reserve(stored.size());
  std::array<std::uint8_t, WORK_BUFFER_SIZE> in_buffer;
  std::array<std::uint8_t, WORK_BUFFER_SIZE> out_buffer;

  std::size_t consumed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_buffer.data();
  while (true) {
    // Refill only once the decoder has used up the buffer, because unread input must survive a
    // round that merely ran out of output space. A stream of 10000 bytes goes in as 4096, 4096 and
    // 1808.
    if (available_in == 0 && consumed < stored.size()) {
      available_in = std::min(WORK_BUFFER_SIZE, stored.size() - consumed);
      std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(consumed), available_in,
                  in_buffer.begin());
      consumed += available_in;
      next_in = in_buffer.data();
    }
    std::size_t available_out = out_buffer.size();
    std::uint8_t* next_out = out_buffer.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // The decoder has moved next_out past the bytes it wrote, so exactly this round's output is
    // appended, possibly none.
    output.insert(output.end(), out_buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left over may still sit in the buffer or not have been copied into it yet, so both
        // are checked.
        if (available_in != 0 || consumed != stored.size()) {
          return std::nullopt;
        }
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more but all input was handed over, so the stream is cut short. Empty
        // input ends here too.
        if (consumed == stored.size()) {
          return std::nullopt;
        }
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetTable AssetTable::embedded() {
  std::vector<EmbeddedAsset> entries;
  for (const auto& row : generated::ASSETS) {
    entries.push_back({row.path, row.data});
  }
  return AssetTable(std::move(entries));
}

AssetTable::AssetTable(std::vector<EmbeddedAsset> entries) : entries_(std::move(entries)) {}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path) {
      // The first entry with this path decides: if its stream fails, no later entry is tried.
      return decompress(entry.data);
    }
  }
  return std::nullopt;
}

std::vector<EmbeddedAsset> AssetTable::list_entries() const {
  return entries_;
}

std::vector<std::string> AssetTable::policy_hashes(std::string_view path) const {
  std::vector<std::string> hashes = global_csp_hashes_;
  const auto page = page_csp_hashes_.find(path);
  if (page != page_csp_hashes_.end()) {
    hashes.insert(hashes.end(), page->second.begin(), page->second.end());
  }
  return hashes;
}

}  // namespace trovik::manifest
