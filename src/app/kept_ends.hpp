#pragma once
// The ends of work no page has shown, kept on disk by a launcher that ends because it can show no
// window (its display went while a download ran, say), so that the next start shows them as the page
// of that launcher would have.

#include <filesystem>

#include "core/data_folders.hpp"
#include "core/running_work.hpp"

namespace kavesk {

// Where they wait, in the launcher's data folder.
std::filesystem::path kept_ends_path(const DataFolders& folders);

// Writes the ends no page has taken, by the one whole-file save; with none, what an earlier launcher
// kept goes.
void keep_unshown_ends(const DataFolders& folders, const RunningWork& work);
// Hands what an earlier launcher kept to this one's work, once: the file goes. Only a regular file of
// the player's is taken; anything else at its name is left. Only for the first launcher, at its start:
// what kills left of earlier keepings goes too.
void take_kept_ends(const DataFolders& folders, RunningWork& work);

}  // namespace kavesk
