/*
 * Turns an update failure's text into the message the player sees. A failure that begins with one
 * of the pass-through phrases is already worded for the player and is returned as it is. Any other
 * failure gets a fixed lead, one hint and the failure itself, shortened, as details. The hint
 * comes from the first test that matches: operating-system codes written into the text as "(os
 * error N)", then words looked up in a lowercased copy.
 */
#include "mpclient/update_error.hpp"

#include <cerrno>
#include <initializer_list>
#include <span>

#include "clientenv/folders.hpp"
#include "core/text.hpp"

namespace kavesk::mpclient {
namespace {

// These are matched as prefixes of the failure, not as whole texts, so a cancel text with more
// words after it still passes through unchanged.
constexpr std::string_view PASS_THROUGH[] = {
    // A cancelled install or update: the commands answer a cancel with it, and no step below them
    // fails with it, but it stays a text that is the player's already.
    UPDATE_CANCELLED,
    "Закройте игру перед обновлением клиента",
    "Игра всё ещё запущена",
    "Сервер обновлений временно отдаёт прошлую сборку",
    clientenv::NOT_THE_PLAYERS_FOLDER,
};

// The operating-system codes behind the first three hints. The Windows program tests its own codes;
// here the same situations carry the POSIX ones. No POSIX call reports a file blocked as a virus.
#ifdef _WIN32
constexpr std::uint32_t DISK_FULL_CODES[] = {112, 39};
constexpr std::uint32_t VIRUS_CODES[] = {225, 226};
constexpr std::uint32_t FILE_BUSY_CODES[] = {5, 32, 33};
#else
constexpr std::uint32_t DISK_FULL_CODES[] = {ENOSPC, EDQUOT};
// An empty span leaves the has_any_code loop with nothing to test, so here the antivirus hint can
// never be chosen.
constexpr std::span<const std::uint32_t> VIRUS_CODES{};
constexpr std::uint32_t FILE_BUSY_CODES[] = {EACCES, EPERM, EBUSY, ETXTBSY};
#endif

constexpr std::string_view TLS_WORDS[] = {"certificate", "tls", "handshake"};
// Each word is matched as a substring of the lowercased failure. For example, "http 5" covers any
// 5xx status, such as "http 503".
constexpr std::string_view NETWORK_WORDS[] = {
    "error sending request", "dns",   "timed out",  "timeout",    "connect", "network",
    "unreachable",           "reset", "недоступен", "оборвалась", "http 5",  "body"};
constexpr std::string_view DAMAGE_WORDS[] = {"подпись", "не совпадает", "хэш"};

constexpr std::size_t DETAIL_CHARS = 300;

bool has_any_code(std::string_view text, std::span<const std::uint32_t> codes) {
  for (const auto code : codes) {
    if (error_has_os_code(text, code)) return true;
  }
  return false;
}

bool has_any_word(std::string_view lowered, std::span<const std::string_view> words) {
  for (const auto word : words) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The tests run in a fixed order, and the first match wins. A failure that holds both a disk-full
// code and "timeout" gets the disk hint. TLS words are tested before network words, so a failed
// handshake that also says "connect" gets the TLS hint. Codes are searched in the original text;
// words are searched in the lowercased copy.
std::string_view hint_for(std::string_view failure) {
  const std::string lowered = unicode_lower(failure);
  if (has_any_code(failure, DISK_FULL_CODES)) return "На диске не хватает места.";
  if (has_any_code(failure, VIRUS_CODES))
    return "Антивирус заблокировал файл мультиплеера. Добавьте папку мультиплеера в исключения антивируса.";
  if (has_any_code(failure, FILE_BUSY_CODES))
    return "Файл мультиплеера занят другой программой или заблокирован антивирусом. Закройте игру, добавьте "
           "папку мультиплеера в исключения антивируса и попробуйте снова.";
  if (has_any_word(lowered, TLS_WORDS))
    return "Не удалось установить защищённое соединение с сервером обновлений. Так бывает из-за антивируса с "
           "проверкой HTTPS, VPN или прокси.";
  if (has_any_word(lowered, NETWORK_WORDS))
    return "Нет связи с сервером обновлений. Проверьте интернет; если включены VPN или прокси, попробуйте "
           "без "
           "них.";
  if (has_any_word(lowered, DAMAGE_WORDS))
    return "Файлы повредились при загрузке. Попробуйте ещё раз; если повторится, отключите VPN, прокси или "
           "проверку HTTPS в антивирусе.";
  return "Попробуйте ещё раз.";
}

std::string details_of(std::string_view failure) {
  std::string details = first_chars(failure, DETAIL_CHARS);
  // The sizes are compared in bytes, and the ellipsis is added only when something was actually
  // cut off.
  if (details.size() < failure.size()) details += "…";
  return details;
}

}  // namespace

// The closing parenthesis is part of the pattern, so code 5 does not match inside "(os error 55)".
bool error_has_os_code(std::string_view text, std::uint32_t code) {
  return text.find("(os error " + std::to_string(code) + ")") != std::string_view::npos;
}

std::string client_update_error_text(std::string_view failure) {
  // Pass-through is checked first, so a player-facing text is never wrapped in the generic lead.
  for (const auto text : PASS_THROUGH) {
    if (failure.starts_with(text)) return std::string(failure);
  }
  return format_text("Не удалось обновить мультиплеер. {} Подробности: {}",
                     {hint_for(failure), details_of(failure)});
}

}  // namespace kavesk::mpclient
