#pragma once
// Manifests signed at test time by the minisign command-line tool, as the maker signs them.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace kavesk::mpclient::test {

enum class SignatureForm { prehashed, legacy };

class MinisignKey {
 public:
  MinisignKey();
  // The public key's base64 line, as the deployment configures it.
  const std::string& public_key() const { return public_key_; }
  // The minisign signature file of the bytes.
  std::string sign(const std::string& bytes, SignatureForm form = SignatureForm::prehashed,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:client.json") const;

 private:
  kavesk::test::TempDir dir_;
  std::string public_key_;
};

// The signature file as the download host serves it: base64 of the minisign text.
std::string served_signature(const std::string& minisign_text);
std::string base64(const std::string& bytes);

}  // namespace kavesk::mpclient::test
