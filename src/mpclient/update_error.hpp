#pragma once
// The one message a player sees when a client install, update or verification fails: a fixed
// opening, a hint chosen from the technical text, and that text as details.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavesk::mpclient {

// What the player reads when a client install or update is cancelled; it passes unchanged.
inline constexpr std::string_view UPDATE_CANCELLED = "Обновление отменено.";

// Whether the text carries an operating-system error with this code, in the "(os error N)" form
// io_error_text writes.
bool error_has_os_code(std::string_view text, std::uint32_t code);

// Texts already written for the player pass unchanged; every other becomes
// "Не удалось обновить мультиплеер. {hint} Подробности: {first 300 characters}".
std::string client_update_error_text(std::string_view failure);

}  // namespace kavesk::mpclient
