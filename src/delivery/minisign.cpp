/*
 * Reads minisign signature and public key texts and checks a signature over data using OpenSSL's
 * Ed25519 and BLAKE2b-512. parse_minisign_signature splits the text into lines, decodes the second
 * and fourth lines with the strict base64 decoder and slices them into fixed-length fields.
 * parse_minisign_public_key does the same for a key. minisign_verify compares key ids, verifies
 * the data signature (over the BLAKE2b-512 digest when the signature is prehashed), then verifies
 * the global signature over the signature and its trusted comment. utf8_error_text is a separate
 * check that reports where bytes stop being well-formed UTF-8.
 */
#include "delivery/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/text.hpp"

namespace kavesk::delivery {
namespace {

constexpr std::string_view INVALID_ENCODING = "Invalid encoding in minisign data";
constexpr std::string_view UNSUPPORTED_ALGORITHM =
    "This signature algorithm is not supported by this implementation";

// Maps a standard-alphabet character to 0..63, or to -1 for anything else; '=' also gives -1, so
// callers handle padding before calling this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(std::string_view pattern, std::size_t offset, unsigned char byte) {
  return format_text(pattern, {std::to_string(byte), std::to_string(offset)});
}

// The bytes of a complete quad; `text` holds four alphabet characters.
void append_quad(std::string& out, const int (&v)[4], int bytes) {
  // The four 6-bit values pack into 24 bits, and bytes are taken from the top, so bytes=1 keeps
  // only bits 23..16.
  const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) |
                             (static_cast<std::uint32_t>(v[1]) << 12) |
                             (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using MdPtr = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

bool ed25519_verify(const MinisignPublicKey& key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
  // The raw 32-byte key becomes an Ed25519 key object; a failure to build the key or the context
  // makes the check fail rather than pass.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
               EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest, hence the null digest here and the one-shot EVP_DigestVerify
  // over the whole message.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view data) {
  // The digest is fetched by name; when it is unavailable the result is none, so prehashed
  // signatures then fail to verify.
  MdPtr md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), EVP_MD_free);
  if (!md) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, md.get(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The lines of a text split at '\n', a '\r' before it dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without '\n' is still kept; text ending in '\n' gives no empty last line,
    // because the loop stops once the text is empty.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(from[i]);
}

}  // namespace

Result<std::string> decode_base64_canonical(std::string_view text) {
  // Every quad but the last must be four alphabet characters; the last may end in padding.
  const std::size_t rest = text.size() % 4;
  // body covers the leading quads, which may not hold padding; the tail is the last one to four
  // characters. Ten characters give rest 2 and body 8, eight characters give body 4 and a
  // four-character tail, and three characters give body 0.
  const std::size_t body = text.size() < 4 ? 0 : text.size() - (rest == 0 ? 4 : rest);
  std::string out;
  for (std::size_t i = 0; i < body; i += 4) {
    int v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      v[k] = base64_value(c);
      if (v[k] < 0) return fail(invalid_symbol("Invalid symbol {}, offset {}.", i + k, c));
    }
    append_quad(out, v, 3);
  }
  int v[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  // In the tail, '=' is allowed only from the third place on, and a symbol after any '=' is
  // reported at the first '='.
  for (std::size_t k = 0; body + k < text.size(); ++k) {
    const std::size_t offset = body + k;
    const auto c = static_cast<unsigned char>(text[offset]);
    if (c == '=') {
      if (k < 2) return fail(invalid_symbol("Invalid symbol {}, offset {}.", offset, c));
      if (padding == 0) first_padding = offset;
      ++padding;
      continue;
    }
    if (padding > 0) return fail(invalid_symbol("Invalid symbol {}, offset {}.", first_padding, '='));
    const int value = base64_value(c);
    if (value < 0) return fail(invalid_symbol("Invalid symbol {}, offset {}.", offset, c));
    v[symbols++] = value;
    last_symbol = c;
  }
  // Only the empty text may have fewer than two tail symbols. "QQ" passes this check but fails the
  // padding check below, since 0+2 is not a multiple of 4.
  if (!text.empty() && symbols < 2) return fail("Invalid input length: " + std::to_string(body + symbols));
  if ((padding + symbols) % 4 != 0) return fail("Invalid padding");
  // Because of the length check above, only the empty text reaches here, and it decodes to no
  // bytes.
  if (symbols == 0) return out;
  // Two symbols give 1 byte, three give 2 and four give 3; the v entries left unset stay 0.
  const int bytes = static_cast<int>(symbols) - 1;
  // Bits below the last whole byte must be zero, else two texts would decode to the same bytes.
  const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) |
                             (static_cast<std::uint32_t>(v[1]) << 12) |
                             (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
  // For "QQ==" (Q is 16), bits 15..0 are zero and the text decodes to "A". "QR==" leaves 0x1000 in
  // those bits and is refused at offset 1.
  if ((bits & (0xFFFFFFu >> (bytes * 8))) != 0)
    return fail(invalid_symbol("Invalid last symbol {}, offset {}.", body + symbols - 1, last_symbol));
  append_quad(out, v, bytes);
  return out;
}

// Walks the bytes once. An ASCII byte advances by one; a lead byte sets the sequence width and
// narrows the second byte's range so that overlong forms, surrogates and values above U+10FFFF
// fail.
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Width of the sequence and the allowed range of its second byte (Unicode's well-formed table).
    std::size_t width = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Lone continuation bytes, C0, C1 and F5..FF leave width 0 and are reported as a one-byte
    // invalid sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    const auto invalid = [&](std::size_t length) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      // A sequence cut off by the end of the input is reported as incomplete. A wrong continuation
      // byte reports k, the bytes read before it: E2 28 gives "sequence of 1 bytes".
      if (i + k >= bytes.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = text_lines(text);
  // Only the first four lines are read; any lines after them are ignored.
  if (lines.size() < 4) return fail(std::string(INVALID_ENCODING));
  const auto signature_line = decode_base64_canonical(trim_ascii(lines[1]));
  const auto global_line = decode_base64_canonical(trim_ascii(lines[3]));
  // The signature line is 74 bytes: a 2-byte algorithm, an 8-byte key id and a 64-byte signature.
  // The global line is a bare 64-byte signature.
  if (!signature_line || signature_line->size() != 74 || !global_line || global_line->size() != 64)
    return fail(std::string(INVALID_ENCODING));
  constexpr std::string_view UNTRUSTED = "untrusted comment: ";
  constexpr std::string_view TRUSTED = "trusted comment: ";
  if (!lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
    return fail(std::string(INVALID_ENCODING));
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  // "ED" marks a prehashed signature and "Ed" a plain one; any other pair is refused as
  // unsupported.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail(std::string(UNSUPPORTED_ALGORITHM));
  }
  copy_bytes(signature.key_id, std::string_view(*signature_line).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*signature_line).substr(10, 64));
  // Everything after the prefix is kept untrimmed (only a '\r' was dropped), because the global
  // signature covers these bytes exactly.
  signature.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  copy_bytes(signature.global_signature, *global_line);
  return signature;
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64) {
  const auto bytes = decode_base64_canonical(trim_ascii(base64));
  // A key is 42 bytes: "Ed", an 8-byte key id and a 32-byte key. A key marked "ED" is not
  // accepted.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return std::nullopt;
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view data) {
  // A key id mismatch fails before any cryptographic check is done.
  if (key.key_id != signature.key_id) return false;
  std::optional<std::string> prehash;
  if (signature.prehashed) {
    prehash = blake2b_512(data);
    if (!prehash) return false;
  }
  if (!ed25519_verify(key, signature.signature, prehash ? std::string_view(*prehash) : data)) return false;
  // The global message is the 64 raw signature bytes followed by the trusted comment, so editing
  // the comment makes verification fail.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  return ed25519_verify(key, signature.global_signature, global);
}

}  // namespace kavesk::delivery
