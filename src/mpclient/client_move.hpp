#pragma once
// Moving the installed client, with everything in its folder, to another folder, which then becomes
// the client folder. One rename within a volume; across volumes a verified copy through a temporary
// sibling of the target, and only then the old folder goes.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "commands/app.hpp"
#include "core/result.hpp"

namespace kavesk::mpclient {

using MoveProgress = std::function<void(std::uint8_t percent)>;

// The page's "client:move:progress" event.
MoveProgress client_move_progress_event(Shell& shell);

// Copies `from` into `temporary`, checks every file's length, then renames `temporary` to `to`.
Status copy_client_folder(const platform::Platform& platform, const std::filesystem::path& from,
                          const std::filesystem::path& temporary, const std::filesystem::path& to,
                          const MoveProgress& progress);

// Gives whether the old folder is gone afterwards (a copy that could not remove it still moved).
Result<bool> move_client_folder(App& app, const std::filesystem::path& to);

}  // namespace kavesk::mpclient
