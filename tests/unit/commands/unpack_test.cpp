/*
 * Builds small archives, unpacks them into a temporary directory and inspects what landed on disk.
 * An empty optional from the unpacker means success and a text means failure, so each test looks
 * at both the answer and the files. Between them the tests cover kept metadata, members that point
 * out of the target, a member without a name, and damaged input.
 */
#include "commands/install_unpack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive_builder.hpp"
#include "test_support.hpp"

namespace trovik::commands {
namespace {

using M = trovik::testing::ArchiveMember;
using trovik::testing::read_file;
using trovik::testing::TempDir;
using trovik::testing::write_file;
using trovik::testing::write_tar_gz;

// Opens the archive and passes the descriptor on, since the unpacker takes an open file and not a
// path. The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function
// that returns a value.
std::optional<std::string> unpack(const std::filesystem::path& archive,
                                  const std::filesystem::path& target) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return unpack_tar_gz(fd, target);
}

TEST(UnpackTarGz, KeepsPermissionsAndTimes) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  // trovik/share/ has no member of its own, so the unpacker must create that parent for notes.txt.
  ASSERT_TRUE(
      write_tar_gz(dir / "a.tar.gz", {M::dir("trovik/"), M::dir("trovik/bin/"),
                                      M::file("trovik/bin/trovik", "#!/bin/sh\n", 0755, 1500000000),
                                      M::file("trovik/share/notes.txt", "notes", 0600, 1400000000),
                                      M::link("trovik/current", "bin/trovik")}));
  EXPECT_EQ(unpack(dir / "a.tar.gz", dir / "out"), std::nullopt);

  struct stat info {};
  ASSERT_EQ(::stat((dir / "out/trovik/bin/trovik").c_str(), &info), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits, so an unwanted one would fail
  // the comparison too.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_mtime, 1500000000);
  ASSERT_EQ(::stat((dir / "out/trovik/share/notes.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_mtime, 1400000000);
  EXPECT_EQ(read_file(dir / "out/trovik/share/notes.txt"), "notes");
  // Compares the text stored in the link, which must stay relative and not be turned into a path
  // below the target.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "out/trovik/current"), "bin/trovik");
}

TEST(UnpackTarGz, WritesNothingOutsideTheTarget) {
  TempDir dir;
  // The target lies one level down, so "../escaped.txt" would land in work/, still inside the
  // temporary directory, where the test can look for it.
  std::filesystem::create_directories(dir / "work/out");
  std::filesystem::create_directory(dir / "elsewhere");
  const auto outside = (dir / "elsewhere").string();
  // Order matters here: the link way-out comes before the file that goes through it, and after.txt
  // comes last to show that unpacking goes on past the members before it.
  ASSERT_TRUE(write_tar_gz(
      dir / "a.tar.gz",
      {M::file("trovik/ok.txt", "fine"), M::file("../escaped.txt", "dot-dot"),
       M::file("trovik/../../escaped2.txt", "dot-dot inside"),
       M::file(outside + "/absolute.txt", "absolute"), M::link("trovik/way-out", outside),
       M::file("trovik/way-out/through-link.txt", "via link"),
       M::file("trovik/after.txt", "still unpacked")}));
  EXPECT_EQ(unpack(dir / "a.tar.gz", dir / "work/out"), std::nullopt);

  EXPECT_EQ(read_file(dir / "work/out/trovik/ok.txt"), "fine");
  EXPECT_EQ(read_file(dir / "work/out/trovik/after.txt"), "still unpacked");
  // Covers two members at once, the absolute name and the file sent through the link, as both aim
  // at this directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(dir / "work/escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escaped2.txt"));
}

TEST(UnpackTarGz, SkipsAnEntryThatComesWithoutAName) {
  // A link, then a header that libarchive reads with a warning and no name at all.
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  EXPECT_EQ(unpack(TROVIK_FIXTURES_DIR "/archive-unnamed-entry.tar", dir / "out"), std::nullopt);
  EXPECT_EQ(std::filesystem::read_symlink(dir / "out/l"), "../outside");
  // The link is the single entry allowed, so anything created for the nameless member would raise
  // the count to 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(UnpackTarGz, ReportsADamagedArchive) {
  TempDir dir;
  write_file(dir / "bad.tar.gz", "this is not gzip at all, just text that goes on for a while");
  const auto error = unpack(dir / "bad.tar.gz", dir.path());
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());

  // A gzip stream cut short fails too, after what it held was written.
  ASSERT_TRUE(
      write_tar_gz(dir / "whole.tar.gz", {M::file("trovik/big", std::string(200000, 'x'))}));
  // Half of the compressed bytes keeps a valid gzip start but loses the end of the data and the
  // trailer with its checksum and length.
  auto whole = read_file(dir / "whole.tar.gz");
  write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_TRUE(unpack(dir / "cut.tar.gz", dir.path()).has_value());
}

}  // namespace
}  // namespace trovik::commands
