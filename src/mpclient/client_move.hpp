#pragma once
// Moving the installed client, with everything in its folder, to another folder, which then becomes
// the client folder. One rename within a volume; across volumes a verified copy through a temporary
// sibling of the target, and only then the old folder goes.

#include <filesystem>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {

// Copies `from` into a new private folder beside `to` (named "KAVESK_MP.moving-" and random
// characters), checks every file's length, then renames that folder to `to`. Nothing on the way
// follows a link that someone else put beside the target. The client folder is listed and then copied
// one name at a time from descriptors: each folder opened from the one above without following, held
// to what the listing saw and judged as the update judges the client's folders (one that is not the
// player's own stops the copy with the folder text), each file the regular file listed there. A copy
// keeps its source's modes, never any write but the owner's, and is private until it is written.
// Links are copied as links. The progress counts the bytes copied.
Status copy_client_folder(const platform::Platform& platform, const std::filesystem::path& from,
                          const std::filesystem::path& to, PercentReporter& progress);

// Gives whether the old folder is gone afterwards (a copy that could not remove it still moved).
// The page follows the move through the client move progress event.
Result<bool> move_client_folder(platform::Platform& platform, AppState& state, EventSink& events,
                                const std::filesystem::path& to);

}  // namespace kavesk::mpclient
