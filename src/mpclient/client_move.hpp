#pragma once
// Moving the installed client, with everything in its folder, to another folder, which then becomes
// the client folder. One rename within a volume; across volumes a verified copy through a temporary
// sibling of the target, and only then the old folder loses what the copy carried, and nothing else.

#include <filesystem>
#include <string>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {

// Gives whether the old folder is gone afterwards. Across volumes the target is judged as the folder
// the pick offers is, by what its folder hands down (the copy is made there anew), and refused before
// anything is copied.
//
// The copy goes into a new private folder in the target's parent (named "KAVESK_MP.moving-" and random
// characters), checks every file's length, then renames that folder to the target's name. Nothing on
// the way follows a link that someone else put beside the target. The client folder is listed and then
// copied one name at a time from descriptors: each folder opened from the one above without following
// and held to what the listing saw. Only what counts as the player's by the rules of
// clientenv/client_dir.hpp is carried, since the copy makes all of it the player's: a file by the file
// rule, a link by the link rule, a folder by the folder rule; what another user left (a file, a link, a
// folder of theirs, and all in it), root's files and what holds no data (a pipe, a socket, a device)
// stay behind. The player's own data comes along whole: a folder of the player's that others may write
// stops the copy with the folder text, and a file of the player's that the file rule does not count
// (others may write it, or it has more names) stops it with a text naming it, unless one of its names
// lies outside what the move takes. Each file is the regular file listed there, copied during a time
// in which neither its length and times nor its bytes changed: one that changes is copied again, a few
// times at most, and then stops the copy with a text naming it. A copy keeps its source's modes, never
// any write but the owner's, and is private until it is written. Links are copied as links. The
// progress counts the bytes copied and never goes back.
//
// After the copy the old folder loses only what was carried: each file while it holds what its copy
// holds (read again just before it goes, with nothing holding it open for writing), each link while it
// is the very one copied, and each folder once empty. Whatever was left out, changed or is held open
// for writing keeps it, and the move still succeeds. The page follows the move through the client move
// progress event.
Result<bool> move_client_folder(platform::Platform& platform, AppState& state, EventSink& events,
                                const std::filesystem::path& to);

}  // namespace kavesk::mpclient
