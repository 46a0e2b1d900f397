/*
 * Signs test data with the minisign command-line tool in a temporary folder: the constructor makes
 * an unencrypted key pair there, and sign() writes the bytes to a file, signs it and returns the
 * signature file's text. base64() encodes with OpenSSL and gives the served form.
 */
#include "support/minisign_signing.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace kavesk::mpclient::test {

namespace {
std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}
// Output is discarded and stdin is /dev/null so a prompt can never wait; a non-zero status throws.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}
}  // namespace

MinisignKey::MinisignKey() {
  run("minisign -G -W -f -p " + quoted(dir_ / "k.pub") + " -s " + quoted(dir_ / "k.key"));
  std::istringstream lines(kavesk::test::read_file(dir_ / "k.pub"));
  // The first line of the public key file is its comment; the second, kept, is the key.
  std::getline(lines, public_key_);
  std::getline(lines, public_key_);
}

std::string MinisignKey::sign(const std::string& bytes, SignatureForm form,
                              const std::string& trusted_comment) const {
  const auto file = dir_ / "data";
  kavesk::test::write_file(file, bytes);
  run("minisign -S " + std::string(form == SignatureForm::legacy ? "-l " : "") + "-s " +
      quoted(dir_ / "k.key") + " -t '" + trusted_comment + "' -m " + quoted(file));
  return kavesk::test::read_file(dir_ / "data.minisig");
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL; the resize drops the NUL,
  // so 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string served_signature(const std::string& minisign_text) {
  return base64(minisign_text);
}

}  // namespace kavesk::mpclient::test
