#pragma once
// Whether a folder may become the client folder, and the two folder commands that move no files:
// looking at a folder the player picked, and switching to a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {

inline constexpr std::string_view CLIENT_FOLDER_DIALOG_TITLE = "Папка для установки KAVESK_MP";
inline constexpr std::uint64_t NEW_CLIENT_SPACE = 4ull << 30;

// How the folder comes to be the client folder, which says how it is judged the player's: a move by
// rename brings the player's folder there as it is; the folder a pick offers is the one the set makes
// there, judged as it will be once made.
enum class ClientFolderComes { moved, made };

// A local folder, short enough for the client, outside the game's folder, free or holding a client,
// on a drive that is there, the player's (or one that will be), and writable. Every caller says how
// the folder comes: the judgement differs.
Status validate_client_folder(const platform::Platform& platform, const std::filesystem::path& dir,
                              ClientFolderComes comes);

// Tries to create (and removes) a folder of its own inside, which is what installing will do.
bool can_write_in_folder(const platform::Platform& platform, const std::filesystem::path& dir);
// A client, or what an earlier client left (its configuration or its data), is there.
bool looks_like_client_folder(const std::filesystem::path& dir);

// "Недостаточно места: ..." when the volume has less than `needed` free; passes when unknown.
Status ensure_free_space(const platform::Platform& platform, const std::filesystem::path& path,
                         std::uint64_t needed);
// That text, for the bytes needed and the bytes free.
std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free);

struct PickedClientFolder {
  std::filesystem::path dir;
  bool existing = false;              // a complete client is already there
  std::optional<std::uint64_t> free;  // bytes, when the system says
};
// A picked parent gets the client's own folder inside it, unless it is the client's folder already.
Result<PickedClientFolder> inspect_picked_client_folder(const platform::Platform& platform,
                                                        const std::filesystem::path& picked);

// Validates and creates the folder; the caller then saves it as the client folder.
Status set_client_folder(const platform::Platform& platform, const std::filesystem::path& dir);

}  // namespace kavesk::mpclient
