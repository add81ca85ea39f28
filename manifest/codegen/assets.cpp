/*
 * Turns the built frontend folder into C++ source with one Brotli-compressed byte array per file
 * and a table from request path to array. The folder is resolved against the manifest's own
 * directory, so the working directory plays no part. Each file adds an array to one string and a
 * row to another, and the arrays are printed first because the rows refer to them.
 */
#include <brotli/encode.h>

#include <algorithm>
#include <stdexcept>

#include "codegen.hpp"

namespace trovik::codegen {
namespace {

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> output(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize below trims to.
  std::size_t size = output.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), input.data(), &size, output.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  output.resize(size);
  return output;
}

}  // namespace

// Every regular file below the manifest's frontend folder, in path order, as "/" and its
// relative path, compressed as one Brotli stream each.
std::string generate_assets(const std::filesystem::path& manifest_file,
                            const nlohmann::json& manifest) {
  const auto dist =
      manifest_file.parent_path() / manifest.at("build").at("frontend_dist").get<std::string>();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  if (files.empty()) {
    throw std::runtime_error("no files in " + dist.string());
  }
  // Directory iteration has no specified order; sorting keeps the asset numbers and the generated
  // text stable between builds.
  std::sort(files.begin(), files.end());

  std::string defs;
  std::string rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto compressed = brotli_compress(read_file(files[i]));
    const auto id = "asset_" + std::to_string(i);
    defs += "constexpr std::uint8_t " + id + "[] = " + byte_list(compressed) + ";\n";
    // A file js/app.js below the folder becomes "/js/app.js", with forward slashes on every
    // platform.
    const auto path = concat({"/", files[i].lexically_relative(dist).generic_string()});
    rows += concat({"    {", view_literal(path), ", ", id, "},\n"});
  }
  return file_header() + "namespace trovik::manifest::generated {\nnamespace {\n\n" + defs +
         "constexpr AssetRow rows[] = {\n" + rows +
         "};\n\n}  // namespace\n\nconstinit const std::span<const AssetRow> ASSETS = rows;\n\n"
         "}  // namespace trovik::manifest::generated\n";
}

}  // namespace trovik::codegen
