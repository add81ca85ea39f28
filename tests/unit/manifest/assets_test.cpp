#include "manifest/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace trovik::manifest {
namespace {

std::vector<std::uint8_t> source_file(const std::string& relative) {
  std::ifstream in(std::string(TROVIK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                    input.data(), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetTable, GivesBackEachFileByteForByte) {
  const auto table = AssetTable::embedded();
  const auto entries = table.list_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/icon.png");
  EXPECT_EQ(entries[1].path, "/splashscreen.html");

  for (const auto& [path, file] : {std::pair{"/icon.png", "dist/icon.png"},
                                   std::pair{"/splashscreen.html", "dist/splashscreen.html"}}) {
    const auto first = table.lookup(path);
    const auto second = table.lookup(path);
    ASSERT_TRUE(first && second) << path;
    EXPECT_EQ(*first, source_file(file)) << path;
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data()) << "each lookup has a buffer of its own";
    EXPECT_TRUE(table.policy_hashes(path).empty());
  }
}

TEST(AssetTable, FindsOnlyExactPaths) {
  const auto table = AssetTable::embedded();
  for (const char* path :
       {"/", "", "/index.html", "icon.png", "/icon.png/", "/Icon.png", "/icon.png.html",
        "/splashscreen", "splashscreen.html", "//icon.png", "/./icon.png"}) {
    EXPECT_FALSE(table.lookup(path).has_value()) << path;
  }
}

TEST(AssetTable, GivesNothingForAStreamThatDoesNotDecompress) {
  // Large enough to pass through many 4096-byte work buffers on both sides.
  std::vector<std::uint8_t> payload(50000);
  std::uint32_t state = 1;
  for (auto& byte : payload) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>((state >> 16) % 7 + 'a');
  }
  const auto good = compress(payload);
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  auto flipped = good;
  flipped[good.size() / 2] ^= 0xff;
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};
  const std::vector<std::uint8_t> empty;

  const AssetTable table({{"/good", good},
                          {"/truncated", truncated},
                          {"/trailing", trailing},
                          {"/flipped", flipped},
                          {"/garbage", garbage},
                          {"/empty", empty}});
  const auto found = table.lookup("/good");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, payload);
  for (const char* path : {"/truncated", "/trailing", "/flipped", "/garbage", "/empty"}) {
    EXPECT_FALSE(table.lookup(path).has_value()) << path;
  }
}

TEST(EmbeddedFiles, LogoIsAPlainRgbaPng) {
  const auto png = AssetTable::embedded().lookup("/icon.png");
  ASSERT_TRUE(png.has_value());
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GT(png->size(), 8u);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));

  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{(*png)[at]} << 24 | std::uint32_t{(*png)[at + 1]} << 16 |
           std::uint32_t{(*png)[at + 2]} << 8 | std::uint32_t{(*png)[at + 3]};
  };
  std::vector<std::string> chunks;
  std::size_t at = 8;
  while (at + 12 <= png->size()) {
    const auto length = be32(at);
    chunks.emplace_back(png->begin() + static_cast<std::ptrdiff_t>(at + 4),
                        png->begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (chunks.back() == "IHDR") {
      EXPECT_EQ(be32(at + 8), 128u);   // width
      EXPECT_EQ(be32(at + 12), 128u);  // height
      EXPECT_EQ((*png)[at + 16], 8);   // bits per channel
      EXPECT_EQ((*png)[at + 17], 6);   // red, green, blue, alpha
      EXPECT_EQ((*png)[at + 20], 0);   // not interlaced
    }
    at += 12 + length;
  }
  EXPECT_EQ(at, png->size());
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i], "IDAT");
  }
  EXPECT_EQ(*png, source_file("icons/128x128.png")) << "one artwork for every icon";
}

TEST(EmbeddedFiles, SplashPageCarriesWhatTheWindowsRelyOn) {
  const auto page = AssetTable::embedded().lookup("/splashscreen.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  for (const char* needle :
       {"<html lang=\"en\">", "<meta charset=\"UTF-8\" />",
        "content=\"width=device-width, initial-scale=1.0\"", "<title>Trovik</title>",
        "<img class=\"logo\" src=\"/icon.png\" alt=\"Trovik\" />",
        "<p id=\"load-error\" class=\"error\">Something went wrong. <br />Reminder: an internet "
        "connection is required to load Trovik.</p>"}) {
    EXPECT_NE(html.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace trovik::manifest
