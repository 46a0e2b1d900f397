#include "clientenv/client_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"

namespace kavesk::clientenv {
namespace {

std::unexpected<std::string> not_the_players() {
  return fail(std::string(NOT_THE_PLAYERS_FOLDER));
}

// The one judgement of the client folder at its place, whichever way led there: a way that is not
// the player's is refused, and what stands at the name counts by the folder rule (a link only when
// the player or root made it).
Result<ClientFolderPlace> judge_place(platform::FolderOwnership way, UniqueFd parent, std::string name) {
  if (way == platform::FolderOwnership::foreign) return not_the_players();
  ClientFolderPlace place{std::move(parent), std::move(name), {}};
  // A folder on the way is missing (no data folder in a new account, a drive not mounted): nothing
  // stands at the name, and there is nothing to hold beside it.
  if (!place.parent) return place;
  auto folder = open_players_folder_at(place.parent.get(), place.name);
  if (!folder) return fail(folder.error());
  if (*folder) place.folder = std::move(**folder);
  return place;
}

}  // namespace

Result<std::optional<UniqueFd>> open_players_folder_at(int dir, const std::string& name) {
  UniqueFd holder;
  std::string at = name;
  struct stat entry {};
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(io_error_text(last_os_error()));
  }
  if (S_ISLNK(entry.st_mode)) {
    auto end = platform::follow_link_at(dir, name);
    if (!end && end.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (!end && platform::way_refused(end.error())) return not_the_players();
    if (!end) return fail(io_error_text(end.error()));
    holder = std::move(end->folder);
    at = std::move(end->name);
    if (::fstatat(holder.get(), at.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return fail(io_error_text(last_os_error()));
    }
    dir = holder.get();
  }
  // Without following: a link put at the name since it was looked at is refused, not judged.
  auto folder = open_folder_at(dir, at);
  if (!folder) {
    if (folder.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    const bool swapped =
        S_ISDIR(entry.st_mode) && (folder.error() == std::errc::not_a_directory ||
                                   folder.error() == std::errc::too_many_symbolic_link_levels);
    if (swapped || S_ISLNK(entry.st_mode)) return not_the_players();
    return fail(io_error_text(folder.error()));
  }
  if (!platform::is_own_folder(folder->get())) return not_the_players();
  return std::optional<UniqueFd>(std::move(*folder));
}

namespace {

// The folder of that name by the folder rule; with `make`, a missing one is made as the launcher makes
// its folders and judged once made, whoever made what stands there then.
Result<std::optional<UniqueFd>> open_or_make_players_folder_at(int dir, const std::string& name, bool make) {
  auto next = open_players_folder_at(dir, name);
  if (!next || *next || !make) return next;
  if (auto made = make_players_folder_at(dir, name); !made && made.error() != std::errc::file_exists)
    return fail(io_error_text(made.error()));
  next = open_players_folder_at(dir, name);
  // Removed again as soon as it was made: there is no folder to work in.
  if (next && !*next) return fail(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  return next;
}

}  // namespace

Result<std::optional<UniqueFd>> open_players_folder_below(int dir, const fs::path& relative) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(io_error_text(last_os_error()));
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    auto next = open_players_folder_at(current.get(), part.string());
    if (!next || !*next) return next;
    current = std::move(**next);
  }
  return std::optional<UniqueFd>(std::move(current));
}

std::optional<UniqueFd> open_players_file_at(int dir, const std::string& name) {
  struct stat entry {};
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  std::optional<platform::LinkEnd> end;
  if (S_ISLNK(entry.st_mode)) {
    auto followed = platform::follow_link_at(dir, name);
    if (!followed) return std::nullopt;
    end = std::move(*followed);
  }
  // Never waits: whatever is at the name, a pipe included, is looked at before it is read.
  UniqueFd file(::openat(end ? end->folder.get() : dir, end ? end->name.c_str() : name.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file || !platform::is_own_file(file.get())) return std::nullopt;
  return file;
}

std::optional<UniqueFd> open_players_file_below(int dir, const fs::path& relative) {
  auto folder = open_players_folder_below(dir, relative.parent_path());
  if (!folder || !*folder) return std::nullopt;
  return open_players_file_at((*folder)->get(), relative.filename().string());
}

Result<int> FolderPass::reach(const fs::path& relative, bool make) {
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    // The way held is the folders the names lead down to; a pass's paths (the index's, the staging
    // folder's listing) hold names alone.
    if (part == "..") return fail(io_error_text(std::make_error_code(std::errc::invalid_argument)));
    names.push_back(part.string());
  }
  std::size_t kept = 0;
  while (kept < way_.size() && kept < names.size() && way_[kept].name == names[kept]) ++kept;
  if (kept == names.size()) return kept == 0 ? root_ : way_[kept - 1].folder.get();
  // Off the way held: what lies beyond the branching is let go.
  way_.erase(way_.begin() + static_cast<std::ptrdiff_t>(kept), way_.end());
  std::string key;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (at > 0) key += '/';
    key += names[at];
    if (at < kept) continue;
    auto next = step(key, names[at], make);
    if (!next || *next < 0) return next;
  }
  return way_.back().folder.get();
}

Result<int> FolderPass::step(const std::string& key, const std::string& name, bool make) {
  const int above = way_.empty() ? root_ : way_.back().folder.get();
  const auto known = judged_.find(key);
  if (known != judged_.end()) {
    if (!known->second.refusal.empty()) return fail(known->second.refusal);
    if (known->second.missing && !make) return -1;
  }
  const bool judged_before = known != judged_.end() && !known->second.missing;
  Judged& judged = judged_[key];
  auto opened =
      judged_before ? open_players_folder_at(above, name) : open_or_make_players_folder_at(above, name, make);
  if (!opened) {
    judged.refusal = opened.error();
    return fail(judged.refusal);
  }
  struct stat info {};
  if (*opened && ::fstat((*opened)->get(), &info) != 0) {
    judged.refusal = io_error_text(last_os_error());
    return fail(judged.refusal);
  }
  if (judged_before) {
    // Gone, or another folder in its place: not the one judged.
    if (!*opened || info.st_dev != judged.device || info.st_ino != judged.inode) {
      judged.refusal = std::string(NOT_THE_PLAYERS_FOLDER);
      return fail(judged.refusal);
    }
  } else if (!*opened) {
    judged.missing = true;
    return -1;
  }
  judged = Judged{{}, false, info.st_dev, info.st_ino};
  way_.push_back({name, std::move(**opened)});
  return way_.back().folder.get();
}

Result<std::optional<UniqueFd>> FolderPass::folder(const fs::path& relative, bool make) {
  const auto reached = reach(relative, make);
  if (!reached) return fail(reached.error());
  if (*reached < 0) return std::nullopt;
  UniqueFd own(::fcntl(*reached, F_DUPFD_CLOEXEC, 0));
  if (!own) return fail(io_error_text(last_os_error()));
  return std::optional<UniqueFd>(std::move(own));
}

std::optional<UniqueFd> FolderPass::file(const fs::path& relative) {
  const auto folder = reach(relative.parent_path(), false);
  if (!folder || *folder < 0) return std::nullopt;
  return open_players_file_at(*folder, relative.filename().string());
}

Result<ClientFolderPlace> open_client_folder_place(const fs::path& dir, bool make_way) {
  auto way = platform::make_way_to(dir, make_way);
  if (!way) return fail(io_error_text(way.error()));
  return judge_place(way->target, std::move(way->parent), dir.filename().string());
}

Result<ClientDir> ClientDir::open(const fs::path& dir, bool make) {
  if (!dir.has_filename() || !dir.has_parent_path() || dir.parent_path() == dir) return not_the_players();
  ClientDir client;
  client.path_ = dir;
  auto place = open_client_folder_place(dir, make);
  if (!place) return fail(place.error());
  if (make && !place->folder) {
    if (auto made = make_players_folder_at(place->parent.get(), place->name);
        !made && made.error() != std::errc::file_exists)
      return fail(io_error_text(made.error()));
    // Whatever stands there now is judged, whoever made it.
    place = judge_place(platform::FolderOwnership::own, std::move(place->parent), place->name);
    if (!place) return fail(place.error());
  }
  client.folder_ = std::move(place->folder);
  return client;
}

std::optional<UniqueFd> ClientDir::program() const {
  if (!exists()) return std::nullopt;
  return open_players_file_at(folder(), std::string(CLIENT_PROGRAM_NAME));
}

std::optional<std::string> ClientDir::read_ini_value(std::string_view key) const {
  if (!exists()) return std::nullopt;
  return read_ini_value_at(folder(), std::string(CLIENT_INI_NAME), key);
}

Status ClientDir::write_ini_value(std::string_view key, std::optional<std::string_view> value) const {
  if (!exists()) return fail(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  return write_ini_value_at(folder(), std::string(CLIENT_INI_NAME), key, value);
}

}  // namespace kavesk::clientenv
