/*
 * Checks that a downloaded installer's Authenticode signer is exactly the expected name, and
 * separately runs an installer through the platform to get its exit code. Each failure comes back
 * as text for the player or as the other signer's name, and neither function calls the other.
 */
#include "delivery/installer_run.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace kavesk::delivery {

std::string hex_code(std::uint32_t code) {
  char text[11];
  // Eleven bytes hold "0x", eight digits and the terminator; for example 255 becomes "0x000000FF".
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::expected<void, SignatureRefusal> check_microsoft_signature(platform::Platform& platform,
                                                                const platform::InstallerFile& installer) {
  auto signer = platform.authenticode_signer(installer.path());
  if (!signer) {
    // A platform code means the signature was read and found invalid; no code means it could not
    // be read at all.
    if (const auto code = signer.error().code)
      return std::unexpected(format_text("подпись установщика недействительна ({})", {hex_code(*code)}));
    return std::unexpected(std::string("не удалось прочитать подпись установщика"));
  }
  if (*signer != MICROSOFT_SIGNER) return std::unexpected(OtherSigner{std::move(*signer)});
  return {};
}

Result<std::uint32_t> run_installer_and_wait(platform::Platform& platform,
                                             const platform::InstallerFile& installer,
                                             const std::vector<std::string>& arguments) {
  auto run = platform.run_and_wait(installer, arguments);
  if (!run) return fail(format_text("не удалось запустить установщик: {}", {run.error()}));
  // The outer failure is the platform call itself; an empty inner value means the process never
  // started, which differs from it starting and then exiting.
  if (!*run) return fail("установщик не запустился");
  return **run;
}

}  // namespace kavesk::delivery
