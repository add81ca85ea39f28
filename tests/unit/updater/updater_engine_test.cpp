/*
 * Tests the updater's parts one at a time, without a server: reading a content length, choosing a
 * release from a manifest, installing a package, and building the configuration. The release tests
 * feed manifest texts to parse_release() along with a fixed running version. The install tests let
 * install_package() work on files in a temporary folder, with a small script in place of the
 * system's package installer. Failures are expected as returned values, so most checks compare an
 * exact text or its absence.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/environment.hpp"
#include "support/update_server.hpp"
#include "trovik/build_config.hpp"
#include "updater/updater.hpp"

namespace trovik::updater_test {
namespace {

using namespace trovik::updater;
using testing::TempDir;

TEST(UpdaterHttp, ContentLengthIsAPlainUnsignedNumber) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  // One leading plus is accepted, but no minus, spaces, hex or trailing letters. The largest
  // 64-bit value still fits; the next number up must give no length instead of wrapping round to
  // 0.
  for (auto c : std::vector<Case>{{"0", 0},
                                  {"1234", 1234},
                                  {"+42", 42},
                                  {"18446744073709551615", UINT64_MAX},
                                  {"18446744073709551616", std::nullopt},
                                  {"", std::nullopt},
                                  {"+", std::nullopt},
                                  {"-5", std::nullopt},
                                  {"++5", std::nullopt},
                                  {"12abc", std::nullopt},
                                  {"1 2", std::nullopt},
                                  {"0x10", std::nullopt}}) {
    EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
  }
}

// Parsed once and shared by the release tests, whose manifest versions are chosen to lie above or
// below 0.8.1.
const manifest::SemanticVersion& running() {
  static const auto version = manifest::SemanticVersion::parse("0.8.1").value();
  return version;
}

TEST(UpdaterRelease, PicksThePackageForThisInstallKind) {
  nlohmann::json manifest = {
      {"version", "0.9.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://h/plain"}, {"signature", "s1"}}},
        {"linux-x86_64-deb", {{"url", "https://h/deb"}, {"signature", "s2"}}},
        {"linux-aarch64", {{"url", "https://h/arm"}, {"signature", "s3"}}}}}};
  // The entry for the package kind wins over the plain one. The AppImage case below has no entry
  // of its own and falls back to "linux-x86_64".
  auto deb = parse_release(manifest.dump(), "linux-x86_64", PackageKind::Deb, running());
  ASSERT_TRUE(deb.ok()) << deb.error();
  // There are two layers to check: ok() says the manifest could be read, and the value inside is
  // empty when there is no update.
  ASSERT_TRUE(deb.value());
  EXPECT_EQ(deb.value()->download_url, "https://h/deb");
  EXPECT_EQ(deb.value()->signature, "s2");
  EXPECT_EQ(deb.value()->version_text, "0.9.0");
  EXPECT_FALSE(deb.value()->pub_date);

  auto appimage = parse_release(manifest.dump(), "linux-x86_64", PackageKind::AppImage, running());
  ASSERT_TRUE(appimage.ok() && appimage.value());
  EXPECT_EQ(appimage.value()->download_url, "https://h/plain");

  auto missing = parse_release(manifest.dump(), "linux-arm", PackageKind::Deb, running());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("linux-arm"), std::string::npos);
}

TEST(UpdaterRelease, AReleaseThatIsNotNewerIsNoUpdateWhateverItsPackages) {
  // These are the same version, an older one, and a pre-release, which sorts before its final
  // version: 0.8.1-rc.1 is older than 0.8.1.
  for (const char* version : {"0.8.1", "0.8.0", "0.8.1-rc.1"}) {
    // The last two lists have no package for this machine, which would be an error for a newer
    // release. Getting no error here shows that the version is compared before a package is looked
    // for.
    for (const auto& platforms :
         {nlohmann::json{{"linux-x86_64", {{"url", "https://h/p"}, {"signature", "s"}}}},
          nlohmann::json{{"plan9-mips", {{"url", "https://h/p"}, {"signature", "s"}}}},
          nlohmann::json::object()}) {
      const nlohmann::json manifest = {{"version", version}, {"platforms", platforms}};
      auto release = parse_release(manifest.dump(), "linux-x86_64", PackageKind::Deb, running());
      ASSERT_TRUE(release.ok()) << manifest.dump() << ": " << release.error();
      EXPECT_FALSE(release.value()) << manifest.dump();
    }
  }
}

TEST(UpdaterRelease, RefusesMalformedManifests) {
  for (const char* body :
       {"[]", R"({"platforms": {}})", R"({"version": 9, "platforms": {}})",
        R"({"version": "nine", "platforms": {}})", R"({"version": "0.9.0"})",
        R"({"version": "0.9.0", "notes": 5, "platforms": {}})",
        R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})"}) {
    EXPECT_FALSE(parse_release(body, "linux-x86_64", PackageKind::Deb, running()).ok()) << body;
  }
  // A good manifest with a member nested too deep to hand to the page.
  const std::string deep =
      R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "https://h/p",)"
      R"( "signature": "s"}}, "x": )" +
      std::string(200'000, '[') + std::string(200'000, ']') + "}";
  EXPECT_FALSE(parse_release(deep, "linux-x86_64", PackageKind::AppImage, running()).ok());
}

// The span owns nothing. Passing a temporary string is fine within a single call, as below,
// because it lives until the end of the whole expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UpdaterInstall, ReplacesTheAppImageKeepingItsMode) {
  TempDir dir;
  fs::path appimage = dir / "Trovik.AppImage";
  write_file(appimage, "old");
  // An unusual mode, so that finding it again after the install shows it was carried over from the
  // old file.
  fs::permissions(appimage, fs::perms(0750));
  InstallTarget target;
  target.appimage = appimage;

  std::string package = appimage_bytes("new version");
  EXPECT_EQ(install_package(target, bytes_of(package)), std::nullopt);
  EXPECT_EQ(read_file(appimage), package);
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0750));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // This package starts like a .deb, which does not fit an AppImage target. It must be refused
  // before the file is touched.
  EXPECT_EQ(install_package(target, bytes_of("!<arch>\ndebian-binary   ")),
            "invalid updater binary format");
  EXPECT_EQ(read_file(appimage), package);
}

TEST(UpdaterInstall, AppImageInAReadOnlyFolderFailsCleanly) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only folders";
  }
  TempDir dir;
  fs::create_directory(dir / "ro");
  fs::path appimage = dir / "ro" / "Trovik.AppImage";
  write_file(appimage, "old");
  // The image itself stays writable, but nothing new can be created in its folder. The error
  // expected below shows that the temporary directory is made there, beside the image.
  fs::permissions(dir / "ro", fs::perms(0555));
  InstallTarget target;
  target.appimage = appimage;
  EXPECT_EQ(install_package(target, bytes_of(appimage_bytes("new"))),
            "failed to create temporary directory");
  EXPECT_EQ(read_file(appimage), "old");
  // Gives write access back, without which the file inside could not be deleted during cleanup.
  fs::permissions(dir / "ro", fs::perms(0755));
}

TEST(UpdaterInstall, DebGoesToTheInstallCommandWithItsTexts) {
  TempDir dir;
  // Stands in for "pkexec dpkg -i": keeps a copy of the package, then exits as told.
  fs::path installer = dir / "installer";
  // The package's path is added after the configured arguments, so the script gets the exit code
  // as $1 and the package as $2.
  write_file(installer,
             "#!/bin/sh\ncp \"$2\" \"" + (dir / "installed.deb").string() + "\"\nexit \"$1\"\n");
  fs::permissions(installer, fs::perms(0755));
  std::string deb = "!<arch>\ndebian-binary   1.0 package";

  struct Case {
    const char* exit_code;
    std::optional<std::string> result;
  };
  // Codes 126 and 127 are what pkexec returns when the user dismisses the dialog or is not
  // authorized, so they share a message apart from that of a failed install.
  for (auto c : std::vector<Case>{{"0", std::nullopt},
                                  {"126", "Authentication failed or was cancelled"},
                                  {"127", "Authentication failed or was cancelled"},
                                  {"1", "Failed to install .deb package"}}) {
    // Removes the copy from the previous round, so that the one read below must come from this
    // run.
    fs::remove(dir / "installed.deb");
    InstallTarget target;
    target.deb_install_command = {installer.string(), c.exit_code};
    EXPECT_EQ(install_package(target, bytes_of(deb)), c.result) << c.exit_code;
    EXPECT_EQ(read_file(dir / "installed.deb"), deb) << c.exit_code;
  }

  InstallTarget target;
  target.deb_install_command = {installer.string(), "0"};
  // The command would succeed if it were run, so the missing copy afterwards shows that the format
  // is checked first.
  fs::remove(dir / "installed.deb");
  EXPECT_EQ(install_package(target, bytes_of(appimage_bytes("x"))),
            "invalid updater binary format");
  EXPECT_FALSE(fs::exists(dir / "installed.deb"));
  // A program that cannot be started gives a different text from one that ran and failed.
  target.deb_install_command = {(dir / "no-such-program").string()};
  EXPECT_EQ(install_package(target, bytes_of(deb)), "Failed to install package");
}

}  // namespace
}  // namespace trovik::updater_test

namespace trovik::updater_test {
namespace {

TEST(UpdaterConfig, TheAppsOwnComesFromItsManifest) {
  auto own = updater::UpdaterConfig::for_this_app();
  EXPECT_EQ(own.app_name, "Trovik");
  // The version is pinned here as a literal, so this line has to change along with the app's
  // version.
  EXPECT_EQ(own.current_version, "0.8.1");
  EXPECT_EQ(own.endpoints, std::vector<std::string>{std::string(build::UPDATER_ENDPOINT)});
  EXPECT_EQ(own.pubkey, build::UPDATER_PUBKEY);
  EXPECT_FALSE(own.trust.ca_file) << "the system's certificate store";

  // Builds the manifest from the embedded assets and derives a second configuration from it; both
  // ways must give the same endpoints, key, name and version.
  auto manifest = manifest::build_app_manifest(manifest::AssetTable::embedded());
  ASSERT_TRUE(manifest.ok());
  auto from_record = updater::UpdaterConfig::from_manifest(manifest.value());
  EXPECT_EQ(from_record.endpoints, own.endpoints);
  EXPECT_EQ(from_record.pubkey, own.pubkey);
  EXPECT_EQ(from_record.app_name, own.app_name);
  EXPECT_EQ(from_record.current_version, own.current_version);
}

}  // namespace
}  // namespace trovik::updater_test
