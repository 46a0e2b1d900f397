#pragma once
// The game folder the multiplayer client uses: kept as IVPath in the client's CitizenFX.ini, and
// every folder ever set remembered in the settings' gameDirs (newest first) so detection offers it
// again.

#include <filesystem>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::game {

namespace fs = std::filesystem;

// The texts the page shows for the game executable dialog.
inline constexpr std::string_view GAME_EXE_DIALOG_TITLE = "Укажите RDR2.exe в папке Red Dead Redemption 2";

// Makes the folder the game folder. Holds the running-launch slot for its whole run, so no launch
// starts meanwhile.
Status apply_game_path(AppState& state, platform::Platform& platform, const fs::path& folder);

}  // namespace kavesk::game
