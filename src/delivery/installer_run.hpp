#pragma once
// Running a downloaded Microsoft installer (the web view's bootstrapper, the Visual C++ runtime):
// the check that Microsoft signed it, then its run to an exit code. Each caller words the outcome
// for its own step.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::delivery {

inline constexpr std::string_view MICROSOFT_SIGNER = "Microsoft Corporation";

// A valid signature of someone else than Microsoft.
struct OtherSigner {
  std::string name;
};
// Why an installer is not run: the signature's own failure (the player's text), or another signer.
using SignatureRefusal = std::variant<std::string, OtherSigner>;

// Nothing when Microsoft signed the installer; the signer's name is compared exactly.
std::expected<void, SignatureRefusal> check_microsoft_signature(platform::Platform& platform,
                                                                const platform::InstallerFile& installer);

// The installer's exit code, or the reason the player reads.
Result<std::uint32_t> run_installer_and_wait(platform::Platform& platform,
                                             const platform::InstallerFile& installer,
                                             const std::vector<std::string>& arguments);

// "0x" and eight upper-case hexadecimal digits, the form Windows codes are looked up in.
std::string hex_code(std::uint32_t code);

}  // namespace kavesk::delivery
