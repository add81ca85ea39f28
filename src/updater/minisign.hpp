#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Checking minisign signatures with libsodium. A public key is "Ed", an 8-byte key id
// and a 32-byte Ed25519 key; a signature file carries an untrusted comment, the
// signature line ("Ed" signs the data itself, "ED" signs its BLAKE2b-512 digest), a
// trusted comment, and a global signature over the signature and the trusted comment.
namespace trovik::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in
// upper-case hexadecimal.
std::string key_id_text(std::span<const std::uint8_t, 8> key_id);

// Accepts the Base64 key line ("RWQ..."), the whole text of a .pub file, or Base64 of
// the whole text of a .pub file. Answers the key or an error text.
std::variant<PublicKey, std::string> parse_public_key(std::string_view text);

// A parsed signature file.
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the text of a .minisig file, or Base64 of that text. Answers the signature or
// an error text.
std::variant<Signature, std::string> parse_signature(std::string_view text);

// Verifies `signature_text` over `data` with `key`: key id, the signature over the data
// (or its digest), then the global signature. Answers nothing on success, else an error.
std::optional<std::string> verify(const PublicKey& key, std::string_view signature_text,
                                  std::span<const std::uint8_t> data);

// The same over a file's contents. Prehashed signatures are checked while the file is
// read in pieces; a legacy signature needs the whole file in memory.
std::optional<std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                       const std::filesystem::path& file);

}  // namespace trovik::minisign
