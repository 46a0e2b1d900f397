#pragma once
// Small file-system checks and a complete write, shared by every subsystem that touches files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/unique_fd.hpp"

namespace kavesk {

// Whether a regular file, or a folder, is at the path (links followed). A path whose metadata cannot
// be read is neither.
bool regular_file_at(const std::filesystem::path& path);
bool folder_at(const std::filesystem::path& path);

// The whole file's bytes; none when it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// The same of an open file, read from where its position stands.
std::optional<std::string> read_whole_file(int fd);

// Writes every byte to the descriptor, going on after short or interrupted writes. Gives the
// system's error of the write that failed.
std::error_code write_all(int fd, std::string_view bytes);

// --- work inside opened folders
// Each call below takes an open folder and one name in it and never follows a link at that name, so
// a name that another user swaps for a link between two steps leads nowhere else. Names are single
// components.

using FolderResult = std::expected<UniqueFd, std::error_code>;

// The folder at the path, opened for work inside it (links on the way to it are followed).
FolderResult open_folder(const std::filesystem::path& path);
// The folder of that name in `dir`; a link there is refused.
FolderResult open_folder_at(int dir, const std::string& name);
// The folder `relative` below `dir`, one component at a time, never through a link.
FolderResult open_folder_below(int dir, const std::filesystem::path& relative);
// As open_folder_below, making each missing folder on the way.
FolderResult make_folders_below(int dir, const std::filesystem::path& relative);
// A new folder readable by the user alone, named `prefix` and random characters that nobody can
// guess; it never takes over anything already there. Gives its name.
std::expected<std::string, std::error_code> make_private_folder_at(int dir, std::string_view prefix);
// A new folder of that name (anything already there, a link included, is a failure); with
// `user_only`, readable by the user alone, else by all and writable by the user (less under the umask).
std::error_code make_folder_at(int dir, const std::string& name, bool user_only);
// A new folder of that name made for the user, held open as made: opened without following, it must
// be a folder of the user's, and it is then readable by all and writable by the user alone, since
// neither a umask of 0 nor a default access list of the folder above may open it to anyone else (a
// umask's narrower modes stay). A default access list of the folder above becomes the new folder's
// own, handed on to what is made in it later. Anything already at the name is "file exists".
FolderResult make_players_folder_at(int dir, const std::string& name);
// A new file of that name, open for writing, and for reading too with `read_too` (anything already
// there is a failure).
FolderResult create_file_at(int dir, const std::string& name, bool read_too = false);
// A file of its own beside others in `dir`, to write whole and then rename over the one it replaces:
// named `prefix` and random characters that nobody can guess, made new (never anything already there)
// with `mode` under the umask, open for writing. Two writers of one file thus never write into each
// other's. Its name goes again with it, unless kept once a rename has taken it over, and only while
// the name still holds the file made: whatever has taken the name since is another writer's.
class SiblingFile {
 public:
  SiblingFile(int dir, std::string_view prefix, unsigned mode);
  ~SiblingFile();
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  // Why it could not be made; nothing when it was.
  std::error_code error() const { return error_; }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Closes it now, with the close's own failure (a write only reported there).
  std::error_code close() { return fd_.close(); }
  // The name is no longer this file's to take away.
  void keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
  std::error_code error_;
  bool kept_ = false;
  // The file made, known by these whatever its name holds later.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// How a saved file gets its mode: as a new file does, under the umask, or exactly the one given (the
// mode of a file the save replaces, which is the owner's to keep).
enum class SavedMode { under_umask, exact };
// The one save of a whole file: the bytes go to a SiblingFile named `name` ".tmp-" and random
// characters, made with `mode` under the umask (then given `mode` itself when exact) and flushed to the
// disk, which is then renamed over `name`; a crash or a kill leaves the old file or the new one at the
// name, never a part. Gives the system's error of the step that failed.
std::error_code save_whole_file_at(int dir, const std::string& name, std::string_view bytes, unsigned mode,
                                   SavedMode how = SavedMode::under_umask);
// Removes what saves of `name` cut short by a kill left in `dir`: its temporaries, the regular files
// of the user's with their names alone. A save running meanwhile would lose its file: only the one
// writer of the folder calls this, before it saves.
void remove_unfinished_saves_at(int dir, const std::string& name);

// The bytes of the file at the name in `dir` when it is a regular file of the user's; the name is
// never followed as a link, and what is no regular file (a FIFO, a device) is looked at without
// waiting on it and never read. A file another user owns is "operation not permitted", anything else
// but a regular file "invalid argument".
std::expected<std::string, std::error_code> read_users_file_at(int dir, const std::string& name);

// A new file in `dir`, open to read and write, whose name is gone at once: only the descriptor reaches
// it, and the system frees it when the descriptor closes, a kill included.
FolderResult create_unnamed_file_at(int dir);
// Removes an empty folder; a file or a link of that name is refused, a missing name is no failure.
std::error_code remove_empty_folder_at(int dir, const std::string& name);
// Removes the name and, for a folder, everything below it; links are removed, never followed.
// A missing name is no failure.
std::error_code remove_tree_at(int dir, const std::string& name);
// remove_tree_at for the last component of a path, inside its opened parent.
std::error_code remove_tree(const std::filesystem::path& path);
// Renames without replacing anything at the new name (where the file system cannot promise that, the
// name is checked free just before).
std::error_code rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// The names in an open folder ("." and ".." left out).
std::expected<std::vector<std::string>, std::error_code> names_at(int dir);
// Whether the name in `dir` is, itself and not through a link, the object open as `fd`.
bool same_object_at(int dir, const std::string& name, int fd);
// Whether the two descriptors hold the same object (the same device and inode).
bool same_object(int a, int b);
// Whether the text is one name in a folder, as the calls above take it: not empty, not "." or "..",
// and without a separator or a null.
bool is_single_name(std::string_view name);

// --- the launcher's own folders beside the client folder
// The update's staging and backup folders and a move's copy are made private, marked inside as this
// launcher's, and worked through the descriptor held from their creation. Only a folder that bears
// the mark is ever removed as a leftover with what it holds: a folder someone renamed to such a name is
// not one. An empty one of the user's goes too: it holds nothing to lose.

// The name of the mark inside each own folder; no client file bears it.
inline constexpr std::string_view OWN_FOLDER_MARK = ".kavesk-own-folder";

struct OwnFolder {
  UniqueFd parent;
  std::string name;
  UniqueFd folder;

  // Whether the name in the parent still holds the folder that was made.
  bool in_place() const;
};

// A new private folder in `dir` named `prefix` and random characters, with the mark inside. What the
// name opens to must be what was made: the folder at the name, on the parent's volume, this user's
// and empty (not a given mode, which drives without Unix modes never show); anything else there, or
// nothing, fails with "file exists", and an empty folder of this user's there goes. A half-made one
// goes by the rule of remove_own_folder.
std::expected<OwnFolder, std::error_code> make_own_folder_at(int dir, std::string_view prefix);
// Everything inside the open folder but the mark goes.
std::error_code empty_own_folder(int folder);
// Everything in the folder goes, through the descriptor held from its creation, wherever its name
// now is; the name is taken away only while it still holds the folder (whatever someone put there
// is left, and a folder moved away stays where it went, empty). A folder handed over to the player
// (become_players_folder) is no longer held and is left.
std::error_code remove_own_folder(const OwnFolder& own);
// The own folder takes the name `to` in `to_dir` (nothing there is replaced) and becomes an ordinary
// folder of the player's with `mode`; it is given to the caller and `own` holds it no longer. It is
// renamed while still marked, then unmarked through its descriptor: a kill in between leaves a marked
// folder at the new name (finish_own_folder or remove_own_folder_at deal with it), never an unmarked
// copy under a name that no sweep looks at. When the name it left held something else by then, that
// is put back and the failure is "file exists".
std::expected<UniqueFd, std::error_code> become_players_folder(OwnFolder& own, int to_dir,
                                                               const std::string& to, unsigned mode);
// A folder still marked as this launcher's, one whose hand-over was cut short after it took its
// name, finishes becoming the player's: the mark goes and it gets `mode`. Any other folder is left.
void finish_own_folder(int folder, unsigned mode);
// Removes the name when it holds an own folder (marked, the user's, writable by nobody else), by the
// rule of remove_own_folder, or an empty folder of the user's (one a kill left before its mark, or
// anything else that holds nothing to lose); anything else there is left. Best effort.
void remove_own_folder_at(int dir, const std::string& name);
// remove_own_folder_at for every name in `dir` that starts with `prefix`: the own folders that an
// earlier run left.
void remove_own_folders_at(int dir, std::string_view prefix);

}  // namespace kavesk
