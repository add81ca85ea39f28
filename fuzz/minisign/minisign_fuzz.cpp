// The minisign readers: a public key and a signature file, each as text or as Base64 of
// the text, and the check of a signature over fixed data. Input: one key or signature text.
// The key pair was made for this target alone; its secret key was thrown away, so the two
// signatures below are the only ones that can ever verify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "updater/minisign.hpp"

namespace {

using namespace trovik::minisign;

constexpr std::string_view KEY_LINE = "RWQsF34U3sx4EgSJxjKg+ffSZuz3MZohGYqdyLtdcWAiGKfqVLJ+uQxF";
constexpr std::string_view DATA = "trovik fuzz data\n";
constexpr std::string_view KNOWN_SIGNATURES[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQsF34U3sx4ElVbCRbpFaYIWDEYVdevYmuyiGl/2REdnbuSqF5oYuZW8XTIa0DROXb42tkBmP/"
    "lmm9j+Se9xsB+b41hAdUvww8=\n"
    "trusted comment: fuzz prehashed\n"
    "z6gSAinzoZRM2uDBtB1w5mpD/FsmAqALF8OIOdvN0ySEpQgeH6s61CZsM9KxKpiK1AiSbtCn9l76nw7G2V+hCw==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQsF34U3sx4EmBGC6McBTlQ7ED9TcyJEoSzjQUNZLio0FKM5xX+rzUfpp+znUXYSIodIDxkFvTmK7GLT+"
    "SCrB3AjPICAL0bDAY=\n"
    "trusted comment: fuzz legacy\n"
    "jJbb1hKg+bflWcEm/paXdOooySkeL72Go/Q1QWsZ6sVYLV3qBdXEGFZQydj0Imu3LFVgMHrnxyRGOm82zo/2Dg==\n",
};

bool same(const Signature& a, const Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const PublicKey key = std::get<PublicKey>(parse_public_key(KEY_LINE));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(DATA.data()), DATA.size());

  const auto parsed_key = parse_public_key(input);
  if (auto* parsed = std::get_if<PublicKey>(&parsed_key)) {
    (void)key_id_text(parsed->key_id);
  }
  const auto signature = parse_signature(input);
  if (!verify(key, input, bytes)) {
    // Verified: then it is one of the two signatures, trusted comment and all.
    bool known = false;
    for (auto text : KNOWN_SIGNATURES) {
      known =
          known || same(std::get<Signature>(signature), std::get<Signature>(parse_signature(text)));
    }
    if (!known) {
      std::abort();
    }
  }
  return 0;
}
