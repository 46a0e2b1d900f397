#pragma once
// The operating-system layer. The launcher's logic never calls the OS itself: it asks this
// interface, which posix/ implements for Linux and fake/ implements in memory for tests. Each
// operation is described by what its callers expect, not by how one OS does it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/data_folders.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::platform {

namespace fs = std::filesystem;

// How an Authenticode check of a file ended without a signer: the verification's own result code
// (an HRESULT on Windows), or none when the file verified but its signer could not be read.
struct SignatureFailure {
  std::optional<std::uint32_t> code;
};

// Well-known verification results, so every backend words the same failure alike.
inline constexpr std::uint32_t TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr std::uint32_t TRUST_E_SUBJECT_NOT_TRUSTED = 0x800B0004;
inline constexpr std::uint32_t TRUST_E_NOSIGNATURE = 0x800B0100;

// The exit code Windows reports for an installer whose elevation prompt the player declined.
inline constexpr std::uint32_t EXIT_ELEVATION_DECLINED = 1223;

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // None left once the process has ended, while something still holds it (its exit not yet collected).
  std::uint32_t threads = 0;
  std::string exe_name;  // the executable's file name, as the process list shows it
  // The group a program started detached leads (its session here), which whatever it starts stays in
  // unless it leaves on purpose; 0 where the system does not say.
  std::uint32_t group = 0;
  // Held where it is (stop_process, or a debugger): it runs nothing, so it neither starts another process
  // nor changes its name until it goes on.
  bool stopped = false;
};

// A program started for the player that the launcher follows but does not own: it outlives the
// launcher. The handle keeps its process id from being reused until the exit is collected.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // The exit status once the process has ended, none while it runs; the failure is the system's text.
  virtual Result<std::optional<std::uint32_t>> try_wait() = 0;
  // Ends the process at once; a process that has already ended is left alone.
  virtual Status terminate() = 0;
  // The process that whatever this one starts stays under, however it leaves this one's tree (a session
  // of its own, a double fork): everything that descends from it is this program's. It is no process of
  // the program's own, and it ends by itself once nothing of the program is left. None where the system
  // keeps no such process.
  virtual std::optional<std::uint32_t> holder() const { return std::nullopt; }
};

struct SpawnRequest {
  fs::path program;
  std::vector<std::string> args;  // after the program itself
  fs::path working_dir;
  // Set in the launcher's own environment for the child (the rest is inherited).
  std::vector<std::pair<std::string, std::string>> env;
  // The program's file as the launcher opened and judged it, when it did: that very file is started,
  // and `program` is only the name it is started under. The descriptor stays the caller's.
  int program_file = -1;
  // The working folder as the launcher opened it, when it did: used in place of `working_dir`'s name.
  int working_folder = -1;
  // The folder held open that holds `program_file` under `program`'s last name, when there is one: the
  // file is started by that name in it, so that it keeps its own name.
  int program_folder = -1;
};

// A downloaded installer on its way to being run: a file only this user can reach, in a folder made
// for it alone, written once, then checked and started through the same open file, so that what
// runs is exactly what was checked, whatever happens to its folder entry meanwhile. Dropping it
// removes the file and its folder.
class InstallerFile {
 public:
  virtual ~InstallerFile() = default;
  // Appends the bytes; only before finish().
  virtual Status write(std::string_view bytes) = 0;
  // Empties the file, for a download that starts over.
  virtual Status truncate() = 0;
  // Ends the writing: the bytes no longer change, and the reads and starts below become possible.
  virtual Status finish() = 0;
  // The bytes as written, mapped from the file rather than copied; valid while this object lives.
  virtual Result<std::string_view> contents() const = 0;
  // A path that reaches this very file even if its folder entry is replaced, for tools that take a
  // file name (the Authenticode check).
  virtual fs::path path() const = 0;
  // The file's own name: its extension tells the system how to run it.
  virtual const std::string& name() const = 0;
};

// What became of the launcher's own installer once it started.
enum class LauncherInstall {
  // It runs on its own and replaces the launcher's files once this process has ended.
  needs_launcher_gone,
  // It did its work while the launcher waited; the launcher starts again to run the new files.
  installed,
};

// A top-level window of any process, as the desktop lists it.
struct TopWindow {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;
  std::string class_name;
  bool visible = false;
  bool minimized = false;
};

enum class ShowCommand { show, restore };

// Whether the path is the root of a volume, where a walk up the folders ends and nothing can be put
// beside it on the same volume: a drive root or mounted folder on Windows, a mount point here
// (links resolved). Depends on the machine's volumes only, so it needs no backend object.
bool is_volume_root(const fs::path& path);

// --- whether a folder is the user's own
// The launcher installs the client into its folder and starts the client from there as the player,
// so that folder must be one nobody else can change: owned by this user and writable by no one else,
// that is not by all, not by a group anyone else is in (a folder made under a umask of 002, whose
// group is the user's own group with no other member and no other account's primary group, passes),
// and not by another user or group named in its access list. Nor may anyone else change the way to
// it: every folder from the root down belongs to root or the user, and one that others may write to
// passes only with the sticky bit, which keeps them off the user's names. Windows reads the same from
// the owners and access lists of the folder and the folders above it.

// Whether the open folder (opened as core/files.hpp opens folders) is the user's own. Judges the
// object the descriptor holds, whatever its name leads to now, so a caller that holds the folder open
// from its check to its use works on what was checked. The way to it is the path form's to judge.
bool is_own_folder(int folder);
// Whether the open file is one the launcher may keep, read as its own or run as the player's: a
// regular file of the user's with one name alone, that no one else may write by its mode or access
// list (judged as a folder is). A second name elsewhere would let whoever holds that folder keep it.
bool is_own_file(int file);
// Whether a link made by this owner counts at all, on the way to the client folder, at its name or
// inside it: only the user's own and root's do (nobody else can have put one where the way passed).
// What a link that counts leads to is then judged as what stands at its name would be.
bool link_counts(std::uint32_t owner);

// Where the link at `name` in the open folder `dir` leads, followed by the one walk that also judges a
// path from the root (folder_ownership), never by the kernel in one go: it counts only by link_counts;
// a relative target is walked from `dir`, an absolute one from the root, opened and judged once for the
// walk; each folder on the way is opened from the one above it without following and must pass as a
// folder on the way does (root's or the user's, and writable by no one else unless sticky); a link met
// on the way, or where the target ends, is followed the same, no more of them than the kernel follows
// in one path. Gives the folder holding the name where that ends, and the name (nothing, or anything
// but a link, stands there: the caller judges it). A link or a folder on the way that does not count
// is refused with way_not_the_players, more links than that with "too many symbolic link levels"
// (way_refused tells both); a name on the way that is missing or no folder leads nowhere: "no such
// file", as a path through it is judged missing.
struct LinkEnd {
  UniqueFd folder;
  std::string name;
};
std::expected<LinkEnd, std::error_code> follow_link_at(int dir, const std::string& name);
// The walk's refusal of a link or a folder on the way that another user made or can change: a code of
// its own, whose text says so.
std::error_code way_not_the_players();
// Whether the walk refused the way: that code, or too many links.
bool way_refused(const std::error_code& error);

// One judgement of many folders, such as an update's pass over the client folder's tree: while one is
// open on this thread, is_own_folder and folder_ownership read the user database (who is in a group
// that may write) at most once between them. What it read goes when it ends: the next judgement sees
// the accounts as they are then. Each call outside one is a judgement of its own; one opened inside
// another adds nothing.
class OwnershipJudgement {
 public:
  OwnershipJudgement();
  ~OwnershipJudgement();
  OwnershipJudgement(const OwnershipJudgement&) = delete;
  OwnershipJudgement& operator=(const OwnershipJudgement&) = delete;

  // What the judgement has read; the backend's own.
  struct Read;

 private:
  std::unique_ptr<Read> read_;
};

enum class FolderOwnership {
  // Nothing is at the path (or a link of the user's or root's there leads nowhere), and the way to it is
  // nobody else's: a folder the launcher makes or moves there is on a way only the user can change
  // (what a folder made there inherits is ownership_of_folder_to_make's to judge).
  missing,
  // A folder of the user's that nobody else can change, or a link of the user's or root's leading
  // to one.
  own,
  // Anything else: another user's folder, one others may write to, a link another user made, a
  // thing that is not a folder, one that cannot be examined, or any of these on the way to it.
  foreign,
};

// Whether a folder the launcher makes at the path (the client folder a pick offers and a set then
// makes) is the user's, judged before it is made: as Platform::folder_ownership judges the path, and
// where nothing is there yet, the folder the walk reached last must hand down no default access list
// that lets anyone else write, since the new folder and each folder made on the way to it inherit
// that list as their own, and the folder rule refuses such a folder once it is made.
FolderOwnership ownership_of_folder_to_make(const fs::path& path);

// The way to a folder the launcher is about to put at `target` (a client folder's place), made where
// it is missing: each missing folder above the target is made from the folder above it, one at a time,
// as core's make_players_folder_at makes a folder (the user's, writable by the user alone). A link met
// on the way is followed only when it counts, as follow_link_at follows it, and a folder there, met or
// just made, is entered only when it passes as a folder on the way does (another user may have made a
// missing one first), so nothing is made in a folder someone else put on the way or can change. The
// way is the one walk folder_ownership walks: the parent held open is the folder it reached, and the
// target is judged from there as folder_ownership judges it. Gives the target's parent with that
// judgement; a way someone else made or can change is foreign and its parent not given. The target
// itself is never made. Without `make`, nothing is made: a name on the way that leads nowhere (nothing
// there, or no folder) ends it with the target's judgement, missing, and no parent; with `make`, a
// folder cannot be made where something else stands ("not a directory").
struct MadeWay {
  UniqueFd parent;
  FolderOwnership target = FolderOwnership::foreign;
};
std::expected<MadeWay, std::error_code> make_way_to(const fs::path& target, bool make = true);

// Why hold_own_folder gave no folder.
enum class OwnFolderRefusal {
  // A folder or a link on the way to it is another user's, or others may change it.
  way,
  // Nothing is there (and it was not to be made), or a link there leads nowhere.
  missing,
  not_a_folder,
  another_users,
  // Others may write in it, by its mode or its access list.
  others_may_write,
  // Others may enter it (a folder asked to be closed).
  others_may_enter,
  // The system refused a step: `error` says why.
  failed,
};
struct OwnFolderRefused {
  OwnFolderRefusal why = OwnFolderRefusal::failed;
  std::error_code error;
};
// A folder the launcher keeps its own files in (its data folder, its single-instance guard), held open.
// The way to `path` is walked as make_way_to walks it, the missing folders on it made with `make`; a
// link at the last name that counts (the user's or root's, in a folder that passed) leads to the folder
// held, as a dotfile manager's link under ~/.config does. Where nothing stands at the name, with `make`,
// the folder is made there for the user alone, whatever the umask; the target of a link that leads
// nowhere is never made. The folder held must be the user's own (is_own_folder), and with `closed`
// nobody else may even enter it. A folder made here that does not pass goes again.
std::expected<UniqueFd, OwnFolderRefused> hold_own_folder(const fs::path& path, bool make, bool closed);
// The same of the folder at `name` in the open folder `dir`, whose own way the caller has judged (or
// takes as it is).
std::expected<UniqueFd, OwnFolderRefused> hold_own_folder_at(int dir, const std::string& name, bool make,
                                                             bool closed);

class Platform : public DataFolders {
 public:
  // --- environment and folders
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // Removes the variable from this process's own environment for the rest of its life.
  virtual Status remove_env(std::string_view name) = 0;
  virtual std::uint32_t current_process_id() const = 0;
  virtual fs::path temp_dir() const = 0;
  // The per-user roaming data folder (APPDATA on Windows): launcher data, the client's settings.
  fs::path roaming_data_dir() const override = 0;
  void make_own_folder(const fs::path& folder) const final;
  // The per-user local data folder (AppData\Local on Windows): the default client folder.
  virtual fs::path local_data_dir() const = 0;
  // The machine-wide data folder (ProgramData on Windows), when there is one.
  virtual std::optional<fs::path> program_data_dir() const = 0;

  // --- disks
  // Bytes free for the calling user on the volume that holds the path; none when the query fails.
  virtual std::optional<std::uint64_t> free_space(const fs::path& path) const = 0;
  virtual bool is_network_drive(const fs::path& path) const = 0;
  // Whether the folder at the path is the user's own (is_own_folder), and the way to it nobody
  // else's to change. The path is walked from the root, every folder opened from the one above it
  // without following a link; a link, on the way or at the last name, counts only when the user or
  // root made it, and then the path it holds is walked the same way. Missing only when every folder
  // the walk reached passed.
  virtual FolderOwnership folder_ownership(const fs::path& path) const = 0;

  // --- processes
  virtual Result<std::vector<ProcessEntry>> process_snapshot() const = 0;
  // Ends the process at once. The failure text is the system's (io_error_text).
  virtual Status terminate_process(std::uint32_t pid) = 0;
  // Whether this user may end the process at all (Windows: it opens for termination). A process
  // that runs with higher rights answers false.
  virtual bool may_terminate_process(std::uint32_t pid) const = 0;
  // Holds the process where it is until continue_process or its end: it runs nothing meanwhile, so it
  // starts no other process and execs nothing. The failure text is the system's.
  virtual Status stop_process(std::uint32_t pid) = 0;
  // Lets a process held by stop_process go on.
  virtual Status continue_process(std::uint32_t pid) = 0;

  // Starts the program detached from the launcher (its own session or process group, the standard
  // handles left as the system gives them), and keeps whatever it starts in reach (ChildProcess::holder).
  // The failure is the system's text.
  virtual Result<std::unique_ptr<ChildProcess>> spawn_detached(const SpawnRequest& request) = 0;

  // --- windows of other processes
  // The top-level windows in the desktop's order; empty when there is no desktop to ask.
  virtual std::vector<TopWindow> top_level_windows() = 0;
  virtual std::optional<std::uint64_t> foreground_window() = 0;
  // Asks for the window to become the foreground one; false when the desktop refuses.
  virtual bool bring_to_foreground(std::uint64_t window) = 0;
  // Draws the player's eye to the window's taskbar button.
  virtual void flash_window(std::uint64_t window, unsigned times) = 0;
  // Asks for the window to be shown or restored without waiting for it to happen.
  virtual void show_window_async(std::uint64_t window, ShowCommand command) = 0;

  // --- credential store: one secret text per target name
  virtual Result<std::optional<std::string>> read_credential(std::string_view target) = 0;
  virtual Status write_credential(std::string_view target, std::string_view secret) = 0;
  virtual Status delete_credential(std::string_view target) = 0;

  // --- registry (per-user hive). Keys are written with '\' between their parts.
  virtual std::optional<std::string> read_registry_string(std::string_view key, std::string_view value) = 0;
  virtual Status delete_registry_value(std::string_view key, std::string_view value) = 0;

  // --- installers
  // A new installer file named `name`, in a folder of its own under the user's runtime folder or
  // the temporary folder. The failure is the system's text.
  virtual Result<std::unique_ptr<InstallerFile>> create_installer_file(std::string_view name) const = 0;
  // Starts the finished installer as the shell would start a file it is given (elevating when the
  // file asks for it) and waits for it without a time limit. Gives its exit code,
  // EXIT_ELEVATION_DECLINED when the player refused the elevation, none when it started without a
  // process to wait for; the failure text is the system's message.
  virtual Result<std::optional<std::uint32_t>> run_and_wait(const InstallerFile& installer,
                                                            const std::vector<std::string>& args) = 0;
  // Starts the launcher's own finished installer. Windows keeps a running program's files, so there
  // the installer runs on its own and this process must end; Linux replaces them in place, so there
  // it runs to its end first. A failure is the system's text, or the installer's exit code.
  virtual Result<LauncherInstall> start_launcher_installer(const InstallerFile& installer,
                                                           const std::vector<std::string>& args) = 0;
  // Checks the file's Authenticode signature up to a trusted root, without revocation checks, and
  // gives the simple display name of its signer's certificate.
  virtual std::expected<std::string, SignatureFailure> authenticode_signer(const fs::path& file) = 0;

  // --- the window's web engine
  // The version of the engine the window would run on, or the loader's text for why there is none.
  virtual Result<std::string> webview_runtime_version() = 0;

  // --- desktop
  // Opens an address or a file with the desktop's default handler.
  virtual Status open_with_desktop(std::string_view target) = 0;
};

}  // namespace kavesk::platform
