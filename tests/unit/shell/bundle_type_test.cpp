/*
 * Checks when bundle_type_of names a package format for the running program and when it answers
 * nothing. The fixture lays out real files and a real link on disk, because the answer depends on
 * whether two paths lead to the same file and not on how they are spelled. One table runs against
 * that layout, and a last test leaves out the running path so that the test process itself is
 * judged.
 */
#include "shell/bundle_type.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

namespace trovik::shell {
namespace {

namespace fs = std::filesystem;

// A merged-/usr machine in a temporary folder: the installed program in "usr/bin",
// "bin" a link to it, and a build tree with a program of the same name.
class BundleTypeTest : public ::testing::Test {
 protected:
  BundleTypeTest() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // that afterwards holds the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "bundle-type-XXXXXX").string();
    root_ = mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    installed_ = root_ / "usr/bin/trovik-desktop";
    built_ = root_ / "build/src/trovik-desktop";
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "build/src");
    // The relative target is resolved from the folder that holds the link, so it leads to
    // root_/usr/bin and not to the machine's own /usr/bin.
    fs::create_directory_symlink("usr/bin", root_ / "bin");
    for (const auto& program : {installed_, built_}) {
      std::ofstream(program) << "program";
    }
  }
  ~BundleTypeTest() override {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path installed_;
  fs::path built_;
};

TEST_F(BundleTypeTest, DebOnlyForAPackageBuildRunningTheInstalledFile) {
  ASSERT_FALSE(root_.empty());
  struct Case {
    const char* what;
    std::string format;
    fs::path installed;
    fs::path running;
    std::optional<std::string> expected;
  };
  // Each nullopt row breaks one condition: a different file, an empty format, or a path with no
  // file behind it.
  const std::vector<Case> cases = {
      {"installed package", "deb", installed_, installed_, "deb"},
      {"started through the /bin link", "deb", installed_, root_ / "bin/trovik-desktop", "deb"},
      {"installed through the /bin link", "deb", root_ / "bin/trovik-desktop", installed_, "deb"},
      {"the package build run from its build tree", "deb", installed_, built_, std::nullopt},
      {"a build not made for a package, though installed", "", installed_, installed_,
       std::nullopt},
      {"nothing installed where the package puts it", "deb", root_ / "usr/bin/missing", built_,
       std::nullopt},
      {"the running file is gone", "deb", installed_, root_ / "usr/bin/missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle_type_of(c.format, c.installed, c.running), c.expected) << c.what;
  }
}

TEST(BundleType, ThisProcessIsNotTheInstalledProgram) {
  EXPECT_EQ(bundle_type_of("deb", "/usr/bin/trovik-desktop"), std::nullopt);
}

}  // namespace
}  // namespace trovik::shell
