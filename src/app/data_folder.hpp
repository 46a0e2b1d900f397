#pragma once
// The launcher's data folder as the start takes it. The launcher reads back what it finds there as
// the player's own (settings, the ends a page has not shown) and, without a runtime folder, keeps its
// single-instance guard there, so a folder someone else could put files in is taken for nothing.

#include <string>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk {

// Makes the data folder when missing, for the player alone whatever the umask, on a way nobody else
// can change, and takes it only when it is the player's alone: theirs, and nobody else may write in
// it or change the way to it (as a client folder is judged); the player's own link to such a folder
// is the player's too. Else the text says which folder it is and why: the start goes no further, and
// nothing there is read, changed or repaired.
Status take_data_folder(const platform::Platform& platform);

// Why a folder of the launcher's own could not be had, as the player reads it after the folder's path.
std::string own_folder_refusal_text(const platform::OwnFolderRefused& refused);

}  // namespace kavesk
