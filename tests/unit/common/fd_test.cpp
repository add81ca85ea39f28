/*
 * Checks that writing a file replaces its content, applies the mode on creation and answers
 * failures with the system's error text.
 */
#include "common/fd.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace trovik::posix {
namespace {

namespace fs = std::filesystem;

TEST(WriteFile, ReplacesTheWholeContentAndCreatesWithTheGivenMode) {
  std::string pattern = (fs::temp_directory_path() / "trovik-fd-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path file = dir / "config";

  ASSERT_EQ(write_file(file, "a much longer first text", 0600), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The second text is shorter on purpose: without truncation the file would read "shorth longer
  // first text".
  ASSERT_EQ(write_file(file, "short", 0600), std::nullopt);
  EXPECT_EQ(testing::read_file(file), "short");

  EXPECT_EQ(write_file(dir / "missing" / "config", "x", 0600),
            "No such file or directory (os error 2)");
  // An existing directory cannot be opened for writing, hence error 21.
  EXPECT_EQ(write_file(dir, "x", 0600), "Is a directory (os error 21)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trovik::posix
