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
  if (!place.parent) return place;  // nothing is on the way to it yet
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
    if (!end && end.error() == std::errc::too_many_symbolic_link_levels) return not_the_players();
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

Result<std::optional<UniqueFd>> open_players_folder_below(int dir, const fs::path& relative, bool make) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(io_error_text(last_os_error()));
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    const std::string name = part.string();
    auto next = open_players_folder_at(current.get(), name);
    if (next && !*next && make) {
      if (auto made = make_players_folder_at(current.get(), name);
          !made && made.error() != std::errc::file_exists)
        return fail(io_error_text(made.error()));
      next = open_players_folder_at(current.get(), name);
      // Removed again as soon as it was made: there is no folder to work in.
      if (next && !*next)
        return fail(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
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

Result<std::optional<int>> FolderPass::folder(const fs::path& relative, bool make) {
  if (relative.empty() || relative == ".") return std::optional<int>(root_);
  auto found = judged_.find(relative);
  if (found == judged_.end() || (make && !found->second.folder && found->second.refusal.empty())) {
    // Each folder from the one above it, itself judged once in this pass.
    const auto above = folder(relative.parent_path(), make);
    if (!above) return above;
    if (!*above) return std::nullopt;
    Judged judged;
    auto opened = open_players_folder_below(**above, relative.filename(), make);
    if (!opened)
      judged.refusal = opened.error();
    else if (*opened)
      judged.folder = std::move(**opened);
    found = judged_.insert_or_assign(relative, std::move(judged)).first;
  }
  if (!found->second.refusal.empty()) return fail(found->second.refusal);
  if (!found->second.folder) return std::nullopt;
  return std::optional<int>(found->second.folder.get());
}

std::optional<UniqueFd> FolderPass::file(const fs::path& relative) {
  const auto folder = this->folder(relative.parent_path());
  if (!folder || !*folder) return std::nullopt;
  return open_players_file_at(**folder, relative.filename().string());
}

Result<ClientFolderPlace> open_client_folder_place(const fs::path& dir, bool make_way) {
  auto way = platform::make_way_to(dir, make_way);
  if (!way) return fail(io_error_text(way.error()));
  return judge_place(way->target, std::move(way->parent), dir.filename().string());
}

Result<ClientDir> ClientDir::open(const platform::Platform&, const fs::path& dir, bool make) {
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
