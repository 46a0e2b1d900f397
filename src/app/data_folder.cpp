/*
 * Holds the launcher's data folder at start-up. When the platform refuses it, the reason is turned
 * into a Russian text that names the folder and why it was refused.
 */
#include "app/data_folder.hpp"

#include "core/io_error.hpp"
#include "core/settings.hpp"

namespace kavesk {

// Each reason maps to a fixed phrase that reads after the folder's path. Only Why::failed falls
// through to the text of the underlying I/O error.
std::string own_folder_refusal_text(const platform::OwnFolderRefused& refused) {
  using Why = platform::OwnFolderRefusal;
  switch (refused.why) {
    case Why::way:
      return "лежит на пути, который может изменить другой пользователь: папка или ссылка на этом пути "
             "чужая или открыта другим для записи";
    case Why::missing:
      return "ведёт по ссылке в никуда";
    case Why::not_a_folder:
      return "не папка";
    case Why::another_users:
      return "принадлежит другому пользователю";
    case Why::others_may_write:
      return "открыта другим пользователям для записи";
    case Why::others_may_enter:
      return "открыта другим пользователям";
    case Why::failed:
      break;
  }
  return "недоступна: " + io_error_text(refused.error);
}

Status take_data_folder(const platform::Platform& platform) {
  const auto folder = app_data_path(platform);
  const auto held = platform::hold_own_folder(folder, true, false);
  // The message reads as the prefix, then the folder's path, then the reason, then a closing full
  // stop.
  if (!held)
    return fail("Лаунчер KAVESK не запускается: его папка данных " + folder.string() + " " +
                own_folder_refusal_text(held.error()) + ".");
  return {};
}

}  // namespace kavesk
