/*
 * Turns minisign key and signature texts into fixed-size fields and checks data against them with
 * libsodium. The two verifying functions parse the signature first, since its algorithm letters
 * decide whether the signed message is the data itself or its 64-byte digest; both then finish in
 * check. Parsers answer a variant holding either the value or an error text, while verifiers
 * answer an optional whose empty state means success. Both public parsers make sure libsodium is
 * initialised before they decode anything.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/fd.hpp"

namespace trovik::minisign {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// The layout is two algorithm letters, the 8-byte key id, then the 32-byte key: 42 bytes, or 56
// Base64 characters. A signature has 64 bytes in the last place, so 74 bytes, or 100 characters
// with padding.
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;

// sodium_init answers 0 the first time, 1 when it has already run and -1 on failure, so calling
// this before each parse is cheap and counts as success.
bool sodium_ready() {
  return sodium_init() >= 0;
}

// Returns a narrower view of the same characters, without copying; text made only of blanks
// becomes empty. Blanks inside the text stay and make a later Base64 decode fail.
std::string_view strip_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// Decodes padded standard Base64 in full; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Four characters give at most three bytes, so 56 characters get 45 bytes of room for the 42
  // they decode to. The extra 3 covers a length that is not a multiple of four and keeps the
  // buffer from being empty.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a foreign
  // character. Comparing that pointer with the end of the text is what refuses trailing
  // characters; no characters are set to be skipped, so a line break inside also fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Lines without their line ends; a carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a line feed, end is npos and substr takes all that is left; the loop
    // must then stop before end + 1 wraps round to 0.
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::variant<PublicKey, std::string> key_from_line(std::string_view line) {
  const auto bytes = decode_base64(strip_blanks(line));
  // The exact size is settled first, so the fixed offsets below stay within the buffer.
  if (!bytes || bytes->size() != KEY_BYTES) {
    return std::string("Invalid public key: not a Base64 minisign key");
  }
  // A key carries "Ed" whichever way the data was signed; the "ED" form is recognised only in
  // signatures.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::string("Invalid public key: unsupported key algorithm");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::variant<PublicKey, std::string> key_from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // Only the start of the first line matters. The key is taken from the second line, and lines
  // after it are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
    return std::string("Invalid public key: not a minisign public key file");
  }
  return key_from_line(lines[1]);
}

std::variant<Signature, std::string> signature_from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // The count is tested first, which makes indexes 0 to 3 valid for the rest of the function;
  // lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
      !lines[2].starts_with(TRUSTED_PREFIX)) {
    return std::string("Invalid signature: not a minisign signature file");
  }
  const auto bytes = decode_base64(strip_blanks(lines[1]));
  if (!bytes || bytes->size() != SIGNATURE_BYTES) {
    return std::string("Invalid signature: malformed signature line");
  }
  Signature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  // prehashed starts out false, so "Ed" needs no branch of its own and anything else is refused.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::string("Invalid signature: unsupported signature algorithm");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  // The comment is kept byte for byte after the prefix, blanks included, because check feeds these
  // bytes into the global signature. Trimming them here would make a valid signature fail.
  signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  const auto global = decode_base64(strip_blanks(lines[3]));
  if (!global || global->size() != signature.global_signature.size()) {
    return std::string("Invalid signature: malformed trusted comment signature");
  }
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

// The checks shared by in-memory and file data, once the signed message is known: the
// data itself for legacy signatures, its digest for prehashed ones.
std::optional<std::string> check(const PublicKey& key, const Signature& signature,
                                 std::span<const std::uint8_t> message) {
  // Comparing ids first lets a wrong key be reported with both ids instead of as a plain
  // verification failure.
  if (signature.key_id != key.key_id) {
    return "Signature key id " + key_id_text(signature.key_id) + " does not match public key id " +
           key_id_text(key.key_id);
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::string("Signature verification failed");
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment, so a
  // 20-byte comment makes an 84-byte message. This ties the comment to this one signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return std::string("Trusted comment signature verification failed");
  }
  return std::nullopt;
}

}  // namespace

std::string key_id_text(std::span<const std::uint8_t, 8> key_id) {
  std::string text;
  char digits[3];
  // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201". Each byte takes two digits, zeros included, and the third char of the
  // buffer holds the terminator.
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*byte));
    text += digits;
  }
  return text;
}

std::variant<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready())
    return std::string("Failed to initialise libsodium");
  text = strip_blanks(text);
  if (text.starts_with(UNTRUSTED_PREFIX))
    return key_from_file_text(text);
  const auto bytes = decode_base64(text);
  // A decoded length of 42 is taken as a bare key line. Another length may be an encoded .pub
  // text, told by its prefix; if it is not, key_from_line below decodes again and supplies the
  // error.
  if (bytes && bytes->size() != KEY_BYTES) {
    const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (decoded.starts_with(UNTRUSTED_PREFIX))
      return key_from_file_text(decoded);
  }
  return key_from_line(text);
}

std::variant<Signature, std::string> parse_signature(std::string_view text) {
  if (!sodium_ready())
    return std::string("Failed to initialise libsodium");
  text = strip_blanks(text);
  if (text.starts_with(UNTRUSTED_PREFIX))
    return signature_from_file_text(text);
  const auto bytes = decode_base64(text);
  if (!bytes)
    return std::string("Invalid signature: neither a signature file nor Base64 of one");
  // The view points into the decoded bytes, which live until the return; the parsed signature
  // holds copies, so nothing in it refers to them afterwards.
  return signature_from_file_text(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::string> verify(const PublicKey& key, std::string_view signature_text,
                                  std::span<const std::uint8_t> data) {
  auto parsed = parse_signature(signature_text);
  if (auto* error = std::get_if<std::string>(&parsed))
    return *error;
  const auto& signature = std::get<Signature>(parsed);
  if (!signature.prehashed)
    return check(key, signature, data);
  // The buffer's size selects the digest length, 64 bytes here, and the null key makes the hash
  // unkeyed. Both must match how the signer hashed the data.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check(key, signature, digest);
}

std::optional<std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                       const std::filesystem::path& file) {
  // Parsing comes before the file is opened, so a malformed signature is reported without reading
  // any data.
  auto parsed = parse_signature(signature_text);
  if (auto* error = std::get_if<std::string>(&parsed))
    return *error;
  const auto& signature = std::get<Signature>(parsed);
  posix::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return "Failed to open " + file.string() + " for verification";

  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> whole;
  std::vector<char> piece(64 * 1024);
  for (;;) {
    // A read may bring fewer bytes than asked for, so only 0 counts as the end of the file. An
    // interrupted read is repeated, and any other failure ends the check without a verdict on the
    // data.
    const ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return "Failed to read " + file.string() + " for verification";
    if (n == 0)
      break;
    const auto count = static_cast<std::size_t>(n);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    // Hashing piece by piece gives the same digest as hashing the whole at once, so a prehashed
    // file needs only the 64 KiB buffer. A legacy signature covers the data itself, which has to
    // be gathered.
    if (signature.prehashed) {
      crypto_generichash_update(&state, bytes, count);
    } else {
      whole.insert(whole.end(), bytes, bytes + count);
    }
  }
  if (!signature.prehashed)
    return check(key, signature, whole);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // The length must be the one given to crypto_generichash_init, since BLAKE2b mixes it into its
  // starting state.
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check(key, signature, digest);
}

}  // namespace trovik::minisign
