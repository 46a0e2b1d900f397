#pragma once
// The client's own settings that the launcher shows and changes: the graphics API in system.xml, the
// NVIDIA overlay switch in CitizenFX.ini and five multiplayer switches in redm.cfg.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::clientenv {

using platform::Platform;

// --- graphics API ("dx12" or "vulkan")
std::filesystem::path system_xml_path(const Platform& platform);
std::optional<std::string> read_graphics_api(const Platform& platform);
Status write_graphics_api(const Platform& platform, std::string_view api);

// The <API> element's content in the text: where it starts and how long it is, or none. Leftmost
// "<API>", then the first "</API>" after it.
std::optional<std::pair<std::size_t, std::size_t>> find_api_element(std::string_view xml);

// --- NVIDIA overlay: on exactly when DisableNVSP is "0"
bool nv_overlay_enabled(const Platform& platform);
// The overlay state after the change.
Result<bool> write_nv_overlay(const Platform& platform, bool on);

// --- multiplayer switches
struct MpSettingKey {
  std::string_view name;
  bool default_value;
};
inline constexpr std::array<MpSettingKey, 5> MP_SETTING_KEYS{{
    {"nui_useInProcessGpu", false},
    {"game_useAudioFrameLimiter", true},
    {"ui_muteOnFocusLoss", false},
    {"nui_useFixedSize", false},
    {"voice_enableNoiseSuppression", false},
}};
bool is_mp_setting_key(std::string_view key);

using MpSettings = std::map<std::string, bool>;
nlohmann::json mp_settings_json(const MpSettings& settings);

std::filesystem::path redm_cfg_path(const Platform& platform);
// seta "name" "value": the name and value as they stand, or none for any other line.
std::optional<std::pair<std::string, std::string>> parse_seta_line(std::string_view line);
MpSettings read_mp_settings(const Platform& platform);
// The switches read back after the change.
Result<MpSettings> write_mp_setting(const Platform& platform, std::string_view key, bool enabled);

}  // namespace kavesk::clientenv
