#pragma once
// Minisign signatures (https://jedisct1.github.io/minisign/): reading the signature and public key
// texts and checking a signature over some bytes. The crypto is OpenSSL's (Ed25519, BLAKE2b-512);
// only the small text format is read here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavesk::delivery {

// Strict base64 (standard alphabet, canonical padding). Failures read as the decoder's own texts:
// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}", "Invalid last symbol {byte},
// offset {i}.", "Invalid padding".
Result<std::string> decode_base64_canonical(std::string_view text);

// None when the bytes are UTF-8; else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error_text(std::string_view bytes);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 was signed; "Ed": the data itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The four lines of a signature file. A text of another shape fails with "Invalid encoding in minisign
// data"; an algorithm other than the two Ed25519 forms with "This signature algorithm is not supported
// by this implementation".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The base64 form of a public key (the second line of a minisign .pub file). None when it is not one.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64);

// The key ids match, the signature holds over the data and the global signature holds over the
// signature and its trusted comment.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

}  // namespace kavesk::delivery
