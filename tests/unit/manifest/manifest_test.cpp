#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "trovik/build_config.hpp"

namespace trovik::manifest {
namespace {

std::string source_text(const std::string& relative) {
  std::ifstream in(std::string(TROVIK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const auto value = alphabet.find(c);
    if (value == std::string_view::npos) {
      return {};
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

TEST(AppManifest, HoldsTheApplicationsIdentityAndSettings) {
  const auto built = build_app_manifest(AssetTable::embedded());
  ASSERT_TRUE(built.ok()) << built.error();
  const AppManifest& manifest = built.value();
  const ManifestConfig& config = manifest.config;

  EXPECT_EQ(config.product_name, "Trovik");
  EXPECT_EQ(config.version, "0.8.1");
  EXPECT_EQ(config.identifier, "com.ostravent.trovik-desktop");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.dev_url.buffer(), "http://localhost:1420/");
  EXPECT_EQ(config.dev_url.port_number(), 1420);
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(config.page_api_global);
  EXPECT_TRUE(config.windows.empty());
  EXPECT_FALSE(config.csp.has_value());
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_TRUE(config.csp_modification_disabled);
  EXPECT_FALSE(config.gtk_app_id);

  EXPECT_EQ(manifest.package.name, "Trovik");
  EXPECT_EQ(manifest.package.version, (SemanticVersion{0, 8, 1, {}, {}}));
  EXPECT_EQ(manifest.package.version.to_string(), "0.8.1");
  EXPECT_EQ(manifest.package.authors, "you");
  EXPECT_EQ(manifest.package.description,
            "AI-powered desktop app for managing and automating system setup");
  EXPECT_EQ(manifest.package.package_name, "trovik-desktop");
}

TEST(AppManifest, ConfiguresTheUpdaterFromTheBuildSettings) {
  const auto built = build_app_manifest(AssetTable::embedded());
  ASSERT_TRUE(built.ok()) << built.error();
  const ManifestConfig& config = built->config;

  EXPECT_EQ(config.updater.endpoints,
            (std::vector<std::string>{std::string(build::UPDATER_ENDPOINT)}));
  EXPECT_EQ(config.updater.pubkey, build::UPDATER_PUBKEY);
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(config.plugins.at("updater"),
            (nlohmann::json{{"endpoints", {std::string(build::UPDATER_ENDPOINT)}},
                            {"pubkey", std::string(build::UPDATER_PUBKEY)}}));
  EXPECT_EQ(config.plugins.at("updater").dump().find("\"endpoints\""), 1u) << "sorted keys";

  const std::string endpoint(build::UPDATER_ENDPOINT);
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/channels/stable/latest.json")) << endpoint;

  // Base64 of a minisign public-key file: a comment line ending in the key id, then the
  // Base64 of the 42-byte Ed25519 key record.
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  const std::string file = base64_decode(config.updater.pubkey);
  ASSERT_EQ(file.size(), 114u);
  const auto line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  const std::string key_line = file.substr(line_end + 1);
  ASSERT_EQ(key_line.size(), 57u);
  EXPECT_EQ(key_line.back(), '\n');
  const std::string record = base64_decode(key_line.substr(0, 56));
  ASSERT_EQ(record.size(), 42u);
  EXPECT_EQ(record.substr(0, 2), "Ed");
}

TEST(AppManifest, RefersToConstantIconPixelsAndPageScripts) {
  const auto built = build_app_manifest(AssetTable::embedded());
  ASSERT_TRUE(built.ok()) << built.error();
  const WindowIcon& icon = built->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba.data(), generated::WINDOW_ICON.rgba.data());
  const auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y << " is a rounded corner";
  }
  EXPECT_EQ(alpha(16, 0), 255);
  EXPECT_EQ(alpha(0, 16), 255);
  EXPECT_EQ(alpha(16, 16), 255);

  const char* names[] = {"core", "http", "opener", "process", "updater", "websocket"};
  ASSERT_EQ(built->page_api_scripts.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(built->page_api_scripts[i],
              source_text(std::string("src/shell/page_api/") + names[i] + ".js"))
        << names[i];
    EXPECT_EQ(built->page_api_scripts[i].data(), generated::PAGE_API_SCRIPTS[i].data());
  }
}

TEST(AppManifest, OwnsACopyOfTheAssetTable) {
  std::optional<AssetTable> assets = AssetTable::embedded();
  auto built = build_app_manifest(*assets);
  ASSERT_TRUE(built.ok()) << built.error();
  assets.reset();
  EXPECT_TRUE(built->assets.lookup("/splashscreen.html").has_value());
  EXPECT_EQ(built->capabilities.grants().size(), 115u);
}

TEST(AppManifest, FailsOnAValueThatDoesNotParse) {
  generated::ConfigRow bad_url = generated::CONFIG;
  bad_url.dev_url = "localhost 1420";
  generated::ConfigRow bad_version = generated::CONFIG;
  bad_version.version = "0.8";

  static constexpr std::string_view main_window[] = {"main"};
  static constexpr generated::GrantRow bad_grant[] = {
      {std::string_view("https://(x"), main_window, {}, std::nullopt}};
  static constexpr generated::CommandRow bad_rows[] = {{"install_trovik", bad_grant}};
  const generated::CapabilityRows bad_capabilities{bad_rows, {}, {}, {}, true};

  const AssetTable assets = AssetTable::embedded();
  const auto url_result =
      build_app_manifest(bad_url, generated::CAPABILITIES, generated::WINDOW_ICON, assets);
  ASSERT_FALSE(url_result.ok());
  EXPECT_NE(url_result.error().find("localhost 1420"), std::string::npos) << url_result.error();

  const auto version_result =
      build_app_manifest(bad_version, generated::CAPABILITIES, generated::WINDOW_ICON, assets);
  ASSERT_FALSE(version_result.ok());
  EXPECT_NE(version_result.error().find("0.8"), std::string::npos) << version_result.error();

  const auto table_result =
      build_app_manifest(generated::CONFIG, bad_capabilities, generated::WINDOW_ICON, assets);
  ASSERT_FALSE(table_result.ok());
  EXPECT_NE(table_result.error().find("install_trovik"), std::string::npos);
}

TEST(SemanticVersion, ParsesTheStandardForm) {
  struct Case {
    const char* text;
    SemanticVersion version;
  };
  const Case valid[] = {
      {"0.8.1", {0, 8, 1, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-rc.1", {1, 0, 0, {"rc", "1"}, {}}},
      {"1.0.0-rc-1+build.007", {1, 0, 0, {"rc-1"}, {"build", "007"}}},
      {"1.0.0+sha-5114f85", {1, 0, 0, {}, {"sha-5114f85"}}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}, {}}},
  };
  for (const auto& c : valid) {
    const auto parsed = SemanticVersion::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.version) << c.text;
    EXPECT_EQ(parsed->to_string(), c.text);
  }
  for (const char* text : {"", "0.8", "0.8.1.2", "v0.8.1", "01.8.1", "0.08.1", "0.8.x", "0.8.1-",
                           "0.8.1-01", "0.8.1-a..b", "0.8.1+", "0.8.1+a_b", " 0.8.1", "0.8.-1",
                           "18446744073709551616.0.0", "a.b.c"}) {
    const auto parsed = SemanticVersion::parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().find(std::string("`") + text + "`"), std::string::npos)
        << parsed.error();
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version ranks below the next.
  const std::vector<std::string> ascending = {"0.8.0",         "0.8.1-alpha",
                                              "0.8.1-alpha.1", "0.8.1-alpha.beta",
                                              "0.8.1-beta",    "0.8.1-beta.2",
                                              "0.8.1-beta.11", "0.8.1-rc.1",
                                              "0.8.1",         "0.8.2",
                                              "0.9.0",         "0.10.0",
                                              "1.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = SemanticVersion::parse(ascending[i]);
    const auto higher = SemanticVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(lower.ok()) << ascending[i];
    ASSERT_TRUE(higher.ok()) << ascending[i + 1];
    EXPECT_LT(lower.value(), higher.value()) << ascending[i] << " < " << ascending[i + 1];
  }
  // The build part takes no part in precedence, but it does in equality.
  const auto built = SemanticVersion::parse("0.8.1+build.7").value();
  const auto plain = SemanticVersion::parse("0.8.1").value();
  EXPECT_TRUE(std::is_eq(built <=> plain));
  EXPECT_NE(built, plain);
}

}  // namespace
}  // namespace trovik::manifest
