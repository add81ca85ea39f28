/*
 * Checks the parsing of keys and signatures, and their verification, against material made by the
 * real minisign tool, which must be installed. The suite creates two key pairs and signs one data
 * file in both signature forms, once for all tests. Each test then reads those files, often
 * damages a copy in memory, and looks at the result. Verification returns no value on success and
 * an error text otherwise, so the tests can tell which check refused the input.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "support/environment.hpp"
#include "support/update_server.hpp"

namespace trovik::minisign {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using updater_test::base64;
using updater_test::run_or_throw;

// The span only points into the text, which must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two key pairs made by the minisign tool, and a data file signed with the first in both
// the prehashed and the legacy form.
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these files and must not overwrite them; a
  // test that needs other data writes it under a new name.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const auto d = dir_->path().string();
    for (const char* name : {"a", "b"}) {
      // The -W option makes keys without a password, so neither this command nor the signing below
      // stops to ask for one.
      run_or_throw("minisign -G -W -p " + d + "/" + name + ".pub -s " + d + "/" + name + ".key");
    }
    // The loop brings the data to 208,898 bytes, so verifying the file has to cope with more than
    // a few short lines.
    data_ = "payload\n";
    for (int i = 0; i < 20000; ++i)
      data_ += "line " + std::to_string(i) + "\n";
    write_file(dir_->path() / "data", data_);
    run_or_throw("minisign -S -s " + d + "/a.key -m " + d + "/data -x " + d + "/hashed.minisig");
    run_or_throw("minisign -S -l -s " + d + "/a.key -m " + d + "/data -x " + d + "/legacy.minisig");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string file(const char* name) { return read_file(dir_->path() / name); }
  // A parse error is recorded as a failure and an empty key is returned, because the fatal ASSERT
  // macros cannot be used in a function that returns a value.
  static PublicKey key(const char* name) {
    auto parsed = parse_public_key(file(name));
    if (auto* error = std::get_if<std::string>(&parsed))
      ADD_FAILURE() << *error;
    return std::get_if<PublicKey>(&parsed) ? std::get<PublicKey>(parsed) : PublicKey{};
  }
  static std::optional<std::string> check(const PublicKey& k, const std::string& signature,
                                          const std::string& data) {
    return verify(k, signature, bytes_of(data));
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string data_;
};

TEST_F(MinisignTest, ParsesEveryFormOfThePublicKeyToTheSameKey) {
  const auto pub = file("a.pub");
  const auto line = pub.substr(pub.find('\n') + 1);
  const PublicKey expected = key("a.pub");
  // The forms are the whole file, the key line alone, the whole file encoded once more in base64,
  // and the line with stray whitespace around it.
  for (const auto& text : {pub, line, base64(pub), std::string("  ") + line + "\r\n"}) {
    auto parsed = parse_public_key(text);
    ASSERT_TRUE(std::holds_alternative<PublicKey>(parsed)) << text;
    EXPECT_EQ(std::get<PublicKey>(parsed).key, expected.key) << text;
    EXPECT_EQ(std::get<PublicKey>(parsed).key_id, expected.key_id) << text;
  }
  // The file's comment names the key id in minisign's own notation, which drops the
  // leading zeros that our 16-digit text keeps.
  auto id = key_id_text(expected.key_id);
  // Strips the leading zeros but leaves at least one digit: for an id of 16 zeros the search finds
  // nothing, and min() limits the erase to 15.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(pub.find(id + "\n"), std::string::npos) << pub;
}

TEST_F(MinisignTest, RejectsMalformedPublicKeys) {
  const auto pub = file("a.pub");
  // The key line has 56 base64 characters, which decode to 42 bytes: 2 for the algorithm, 8 for
  // the key id and 32 for the key. Cutting it to 40 characters leaves only 30 bytes.
  auto line = pub.substr(pub.find('\n') + 1, 56);
  auto other_algorithm = line;
  other_algorithm[2] = 'Z';  // the second algorithm byte no longer reads "d"
  for (const std::string& text :
       {std::string(""), std::string("not base64!"), line.substr(0, 40), other_algorithm,
        std::string("untrusted comment: only a comment\n"), base64("hello world")}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_public_key(text))) << text;
  }
}

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesInEveryEncoding) {
  const auto k = key("a.pub");
  for (const char* name : {"hashed.minisig", "legacy.minisig"}) {
    const auto signature = file(name);
    EXPECT_EQ(check(k, signature, data_), std::nullopt) << name;
    EXPECT_EQ(check(k, base64(signature), data_), std::nullopt) << name;
    EXPECT_EQ(verify_file(k, signature, dir_->path() / "data"), std::nullopt) << name;
  }
  EXPECT_TRUE(std::get<Signature>(parse_signature(file("hashed.minisig"))).prehashed);
  EXPECT_FALSE(std::get<Signature>(parse_signature(file("legacy.minisig"))).prehashed);
}

TEST_F(MinisignTest, RejectsChangedDataAndTheWrongKey) {
  // Only the last byte differs and the length stays the same, so the change is noticed only if the
  // data is checked to its very end.
  const auto changed = data_.substr(0, data_.size() - 1) + "X";
  write_file(dir_->path() / "changed", changed);
  const auto other = key("b.pub");
  for (const char* name : {"hashed.minisig", "legacy.minisig"}) {
    const auto signature = file(name);
    EXPECT_EQ(check(key("a.pub"), signature, changed), "Signature verification failed") << name;
    EXPECT_EQ(verify_file(key("a.pub"), signature, dir_->path() / "changed"),
              "Signature verification failed")
        << name;
    // The data and signature are good here, so the error shows that the key ids are compared
    // before any signature is checked.
    EXPECT_EQ(check(other, signature, data_),
              "Signature key id " + key_id_text(key("a.pub").key_id) +
                  " does not match public key id " + key_id_text(other.key_id))
        << name;
    // A different key that claims the signer's id still fails on the signature itself.
    auto impostor = other;
    impostor.key_id = key("a.pub").key_id;
    EXPECT_EQ(check(impostor, signature, data_), "Signature verification failed") << name;
  }
}

TEST_F(MinisignTest, RejectsAChangedTrustedComment) {
  auto signature = file("hashed.minisig");
  // The search text is 18 characters long, so the insertion lands on the first character of the
  // comment. The leading line break keeps the search from matching inside "untrusted comment: " on
  // the first line.
  const auto at = signature.find("\ntrusted comment: ") + 18;
  signature.insert(at, "x");
  // The data's own signature still holds; what fails is the second signature, which covers the
  // trusted comment.
  EXPECT_EQ(check(key("a.pub"), signature, data_), "Trusted comment signature verification failed");
}

TEST_F(MinisignTest, RejectsMalformedSignatureFiles) {
  const auto signature = file("hashed.minisig");
  // Splits the file into its four lines: untrusted comment, signature, trusted comment, and the
  // signature over that comment. Text after the last line break would be dropped.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::string rest = signature;
    for (auto end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
      out.push_back(rest.substr(0, end));
      rest.erase(0, end + 1);
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts)
      out += part + "\n";
    return out;
  };
  auto unknown_algorithm = lines[1];
  unknown_algorithm[1] = 'W';  // "RW" decodes to "E" followed by another byte than "D"
  // With X in third place the second byte decodes to "e", so it is not the legacy form's "d"
  // either.
  unknown_algorithm[2] = 'X';
  const std::string cases[] = {
      "",
      "garbage",
      join({lines[0], lines[1]}),
      join({lines[0], lines[1], "comment without prefix", lines[3]}),
      join({"no untrusted comment", lines[1], lines[2], lines[3]}),
      join({lines[0], lines[1].substr(0, 20), lines[2], lines[3]}),
      join({lines[0], unknown_algorithm, lines[2], lines[3]}),
      join({lines[0], lines[1], lines[2], "AAAA"}),
  };
  for (const auto& text : cases) {
    const auto result = check(key("a.pub"), text, data_);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_TRUE(result->starts_with("Invalid signature")) << *result;
  }
  EXPECT_EQ(verify_file(key("a.pub"), signature, dir_->path() / "missing"),
            "Failed to open " + (dir_->path() / "missing").string() + " for verification");
}

}  // namespace
}  // namespace trovik::minisign
