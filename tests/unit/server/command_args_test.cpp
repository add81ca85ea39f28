/*
 * Checks how a command word and its JSON body become an argument list plus a configuration file in
 * a new temporary directory. The fixture redirects TMPDIR to a private root, so a test can list
 * that root to see exactly what a call created or left behind. Results come back as either a
 * prepared command or an error text, and the tests cover both sides. Because TMPDIR belongs to the
 * whole process, these tests must not run in parallel threads of one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "server/command_handler.hpp"
#include "support/environment.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using trovik::server::build_args_with_tempfile;
using trovik::server::PreparedCommand;
using trovik::testing::read_file;

namespace {

// Points TMPDIR at a directory of the test's own for the test's life.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is worked out before TMPDIR is changed, since temp_directory_path reads that
    // variable. The process id keeps test processes running side by side apart, and the removal
    // below clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("trovik-args-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may stop being valid once setenv
    // replaces the variable.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    // Unset and empty are different states, so a variable that was absent is removed again instead
    // of being set to "".
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  // The order of directory_iterator is unspecified, so compare the result directly only where at
  // most one entry is expected.
  std::vector<fs::path> entries(const fs::path& dir) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      found.push_back(entry.path());
    }
    return found;
  }

  fs::path root_;
  std::optional<std::string> old_tmpdir_;
};

// Unwraps a successful result. ADD_FAILURE is used because the ASSERT macros need a function that
// returns void; the test therefore carries on with an empty command after an error.
PreparedCommand prepared(const std::variant<PreparedCommand, std::string>& result) {
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *error;
    return {};
  }
  return std::get<PreparedCommand>(result);
}

}  // namespace

using BuildArgsTest = TempDirTest;

TEST_F(BuildArgsTest, ArgumentsFileAndReadBackPerCommandWord) {
  struct Case {
    std::string word;
    std::string body;
    std::vector<std::string> args;  // "FILE" stands for the configuration file
    std::string content;
    bool read_back;
  };
  // The keys are given out of order on purpose: nlohmann::json sorts object keys, so the file is
  // expected to list "a" before "b", indented by two spaces.
  const json object = {{"b", 1}, {"a", {1, 2}}, {"c", json::object()}};
  const std::string pretty = "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": {}\n}";
  // Resource types count only when "type" ends in "_specific" and the list is an array. From
  // ["a",1,"b","","a"] the number is dropped, while the empty string and the repeated "a" stay.
  // "a; rm -rf /" remains one argument and is not split. Words are case-sensitive, so "Init" gets
  // neither the banner flag nor the read-back, and includeSensitive must be the boolean true, not
  // the string.
  const Case cases[] = {
      {"init", "{}", {"init", "-p", "FILE", "--skipBanner"}, "[]", true},
      {"init", "[1]", {"init", "-p", "FILE", "--skipBanner"}, "[]", true},
      {"init",
       R"({"includeSensitive":true,"config":{"x":1}})",
       {"init", "-p", "FILE", "--skipBanner", "--includeSensitive"},
       "[]",
       true},
      {"init",
       R"({"includeSensitive":"true"})",
       {"init", "-p", "FILE", "--skipBanner"},
       "[]",
       true},
      {"import",
       R"({"config":{},"type":"resource_specific","resourceTypes":["a",1,"b","","a"]})",
       {"import", "a", "b", "", "a", "--updateExisting", "-p", "FILE"},
       "{}",
       true},
      {"import",
       R"({"config":{},"type":"_specific","resourceTypes":["x"]})",
       {"import", "x", "--updateExisting", "-p", "FILE"},
       "{}",
       true},
      {"import",
       R"({"config":{},"type":"all","resourceTypes":["a"]})",
       {"import", "--updateExisting", "-p", "FILE"},
       "{}",
       true},
      {"import",
       R"({"config":{},"type":"x_specific","resourceTypes":"a"})",
       {"import", "--updateExisting", "-p", "FILE"},
       "{}",
       true},
      {"refresh",
       R"({"config":null,"type":"x_specific","resourceTypes":["a; rm -rf /"]})",
       {"refresh", "a; rm -rf /", "-p", "FILE"},
       "null",
       true},
      {"refresh", json{{"config", object}}.dump(), {"refresh", "-p", "FILE"}, pretty, true},
      {"Init", R"({"config":[]})", {"Init", "-p", "FILE"}, "[]", false},
      {"apply", R"({"config":"text"})", {"apply", "-p", "FILE"}, "\"text\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.body);
    PreparedCommand result = prepared(build_args_with_tempfile(c.word, json::parse(c.body)));
    fs::path file = result.temp_dir->path / "trovik.jsonc";
    std::vector<std::string> expected = c.args;
    // The directory name differs on each call, so the placeholder can be filled in only after the
    // command has been prepared.
    for (auto& arg : expected) {
      if (arg == "FILE") {
        arg = file.string();
      }
    }
    EXPECT_EQ(result.args, expected);
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_EQ(result.read_back, c.read_back);
  }
}

TEST_F(BuildArgsTest, MakesAFreshOwnerOnlyDirectoryPerStart) {
  PreparedCommand first = prepared(build_args_with_tempfile("init", json::object()));
  PreparedCommand second = prepared(build_args_with_tempfile("init", json::object()));
  EXPECT_NE(first.temp_dir->path, second.temp_dir->path);
  // The name after the prefix has the form of a random version 4 UUID: the third group starts with
  // 4 and the fourth with 8, 9, a or b.
  static const std::regex name(
      "trovik-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& dir : {first.temp_dir->path, second.temp_dir->path}) {
    EXPECT_EQ(dir.parent_path(), root_);
    EXPECT_TRUE(std::regex_match(dir.filename().string(), name)) << dir;
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // special bit fails the check too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(entries(dir), std::vector<fs::path>{dir / "trovik.jsonc"});
  }
}

TEST_F(BuildArgsTest, PlacesTheDirectoryUnderTmpdirOrElseTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path parent;
  };
  // An empty TMPDIR counts as unset, so both fall back to /tmp.
  const Case cases[] = {
      {(root_ / "a" / "b").string(), root_ / "a" / "b"},  // missing parents are made
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    PreparedCommand result = prepared(build_args_with_tempfile("init", json::object()));
    EXPECT_EQ(result.temp_dir->path.parent_path(), c.parent);
    // The /tmp cases lie outside the fixture's root, where TearDown would not remove them.
    fs::remove_all(result.temp_dir->path);
  }
}

TEST_F(BuildArgsTest, MissingConfigCreatesNothing) {
  // The bodies include a key in the wrong case and a plain string that merely spells "config";
  // neither counts as having the field. "init" is left out of the words because it falls back to
  // "[]" when the field is absent.
  for (const char* body : {"{}", R"({"Config":1})", "[]", "\"config\"", "3", "null"}) {
    for (const char* word : {"import", "refresh", "apply"}) {
      SCOPED_TRACE(std::string(word) + " " + body);
      auto result = build_args_with_tempfile(word, json::parse(body));
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result),
                "missing 'config' in body for command '" + std::string(word) + "'");
    }
  }
  // One look after all 18 combinations is enough, since anything a refused call had made would
  // still be in the root.
  EXPECT_TRUE(entries(root_).empty());
}

TEST_F(BuildArgsTest, ReportsADirectoryThatCannotBeMade) {
  // A regular file as the parent makes directory creation fail with ENOTDIR, which is 20 on Linux.
  // Unlike a permission-based setup, this also fails when the tests run as root.
  std::ofstream(root_ / "file") << "x";
  setenv("TMPDIR", (root_ / "file").c_str(), 1);
  auto result = build_args_with_tempfile("init", json::object());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "failed to create temp dir: Not a directory (os error 20)");
}

TEST_F(BuildArgsTest, ReportsAConfigThatCannotBeSerializedAndKeepsTheDirectory) {
  // The byte 0xff cannot occur in valid UTF-8, so nlohmann::json stores the string but throws when
  // it is dumped in its default strict mode.
  json body = {{"config", std::string("\xff")}};
  auto result = build_args_with_tempfile("refresh", body);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("failed to serialize config: "))
      << std::get<std::string>(result);
  auto made = entries(root_);
  ASSERT_EQ(made.size(), 1u);
  // The directory exists already when serialization fails, but no partly written configuration
  // file may be in it.
  EXPECT_TRUE(entries(made[0]).empty());
}
