#pragma once
// The player's client folder as one handle: its way judged once from the root, the folder opened once
// from that way, and everything below it (the update's reads and install, the move's copy, the launch's
// settings, cache and start, the settings commands) reached one name at a time through that descriptor,
// whatever the names on the way lead to afterwards: the way systemd's chase() and openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS resolve once and then work beneath a descriptor.
//
// The one place that says what in the client folder counts as the player's:
// - a folder: one of the player's that no one else may write (platform::is_own_folder);
// - a file the launcher keeps, reads as the client's or runs: a regular file of the player's with one
//   name, that no one else may write by its mode or access list (platform::is_own_file); anything else
//   at its name is missing, so the update replaces it;
// - a link: it counts only when the player or root made it (platform::link_counts); it is then followed
//   as the way from the root is, one judged folder at a time (platform::follow_link_at), never by the
//   kernel in one go, and what it leads to is judged as what stands at the name would be;
// - a settings file the client and the launcher share (CitizenFX.ini): a link there counts by the same
//   rule, anything but a regular file is refused at once, never waited on (a pipe), and a replacement is
//   written beside it in the same folder (file_replace.hpp, ini.hpp).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kavesk::clientenv {

namespace fs = std::filesystem;

// --- one name in an open folder, by the rules above

// The folder of that name; none when nothing is at the name. A link that does not count, or a folder
// that is not the player's, is refused with NOT_THE_PLAYERS_FOLDER.
Result<std::optional<UniqueFd>> open_players_folder_at(int dir, const std::string& name);
// The folder `relative` below the open folder, each one on the way opened as above; none when one is
// missing.
Result<std::optional<UniqueFd>> open_players_folder_below(int dir, const fs::path& relative);
// A file of the player's by the file rule, open for reading (never waiting: a pipe is looked at before
// it is read); none when it is missing or is not one.
std::optional<UniqueFd> open_players_file_at(int dir, const std::string& name);
// The same below the open folder, through folders opened as above.
std::optional<UniqueFd> open_players_file_below(int dir, const fs::path& relative);

// --- folders judged once for a pass
// One pass over the client folder (a decision, a file selection, an install) judges each sub-folder
// the first time it is asked for, and the pass is one ownership judgement too: the user database is
// read once for it, not once per folder. A folder of 1000 files is opened and judged once, not 1000
// times, as long as the pass asks for its files together.
//
// A client may hold thousands of folders, more than a desktop lets a program keep open (1024), so the
// pass keeps open only the folders on the way to the one asked for last. A folder it left and comes
// back to is opened again from the folder above it, one name at a time by the folder rule, and must be
// the very folder that was judged (the same device and inode): whatever stands at its name in its
// place is refused with NOT_THE_PLAYERS_FOLDER. So what was judged is what is used, however the
// pass's order goes.
class FolderPass {
 public:
  explicit FolderPass(int root) : root_(root) {}

  // The folder below the root, opened and judged as open_players_folder_below does, as a descriptor of
  // the caller's own; none when it is missing. With `make`, a missing one is made as every folder the
  // launcher makes on the way is (make_players_folder_at: the player's, open to read, writable by the
  // player alone) and judged once made, and none is never given.
  Result<std::optional<UniqueFd>> folder(const fs::path& relative, bool make = false);
  // A file below the root by the file rule.
  std::optional<UniqueFd> file(const fs::path& relative);

 private:
  // What the pass found at a folder's name the first time.
  struct Judged {
    std::string refusal;  // refused, with this text
    bool missing = false;
    dev_t device = 0;  // else the folder judged
    ino_t inode = 0;
  };
  // A folder on the way to the one asked for last, held open.
  struct Held {
    std::string name;
    UniqueFd folder;
  };

  // The folder, held at the end of the way; -1 when missing. Valid until the next call.
  Result<int> reach(const fs::path& relative, bool make);
  // The next folder below the way held, by that name; `key` is its path below the root.
  Result<int> step(const std::string& key, const std::string& name, bool make);

  platform::OwnershipJudgement judgement_;
  int root_;
  std::vector<Held> way_;
  std::unordered_map<std::string, Judged> judged_;
};

// --- the client folder itself
// The client folder as those that put things beside it (the update's staging and backup folders) work
// with it: the folder its judged way leads to, held open, the client folder's name there and, once it
// exists, the folder itself.
struct ClientFolderPlace {
  UniqueFd parent;
  std::string name;
  UniqueFd folder;  // none while there is no client folder yet
};
// The way to the client folder judged from the root and, with `make_way`, made where missing
// (platform::make_way_to), and the folder at its name judged by the folder rule. A way or folder that
// is not the player's is refused with NOT_THE_PLAYERS_FOLDER. The client folder itself is never made.
Result<ClientFolderPlace> open_client_folder_place(const fs::path& dir, bool make_way = true);

class ClientDir {
 public:
  // The client folder's place as open_client_folder_place judges it, the folder opened from the
  // judged way's parent by its name. A way or folder that is not the player's is refused with
  // NOT_THE_PLAYERS_FOLDER. With `make`, the way is made where missing and the folder too, as
  // make_players_folder_at makes it, and judged again once made; without, nothing is made and a
  // missing folder is a handle whose folder() is -1.
  static Result<ClientDir> open(const fs::path& dir, bool make = false);

  const fs::path& path() const { return path_; }
  // -1 while there is no folder at the name.
  int folder() const { return folder_.get(); }
  bool exists() const { return folder_.valid(); }

  // The client's program, by the file rule: the very file that is then started.
  std::optional<UniqueFd> program() const;
  // The folder's CitizenFX.ini as the client keeps it.
  std::optional<std::string> read_ini_value(std::string_view key) const;
  Status write_ini_value(std::string_view key, std::optional<std::string_view> value) const;

 private:
  fs::path path_;
  UniqueFd folder_;
};

// What the player is told when the client folder holds no client to work on.
inline constexpr std::string_view CLIENT_NOT_FOUND = "Клиент KAVESK_MP не найден";

inline constexpr std::string_view CLIENT_PROGRAM_NAME = "KAVESK_MP.exe";
inline constexpr std::string_view CLIENT_INI_NAME = "CitizenFX.ini";

}  // namespace kavesk::clientenv
