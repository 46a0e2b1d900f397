/*
 * Checks how client_update_error_text turns a raw update failure into a player message. Texts
 * already written for the player come back unchanged. Any other failure becomes the opening
 * sentence, one hint, a details label and the failure itself, with the details cut to 300
 * characters. The hint is chosen first from OS error codes in the text, with disk-full ahead of
 * busy, then from words, and a general retry hint is used when nothing matches. error_has_os_code,
 * which the code search rests on, is checked on its own at the end.
 */
#include "mpclient/update_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/io_error.hpp"

namespace kavesk::mpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected messages are assembled from these pieces, so any wording change in the code under
// test has to be made here too.
const std::string OPENING = "Не удалось обновить мультиплеер. ";
const std::string DISK_FULL = "На диске не хватает места.";
const std::string FILE_BUSY =
    "Файл мультиплеера занят другой программой или заблокирован антивирусом. Закройте игру, добавьте папку "
    "мультиплеера в исключения антивируса и попробуйте снова.";
const std::string SECURE =
    "Не удалось установить защищённое соединение с сервером обновлений. Так бывает из-за антивируса с "
    "проверкой HTTPS, VPN или прокси.";
const std::string NETWORK =
    "Нет связи с сервером обновлений. Проверьте интернет; если включены VPN или прокси, попробуйте без них.";
const std::string DAMAGED =
    "Файлы повредились при загрузке. Попробуйте ещё раз; если повторится, отключите VPN, прокси или проверку "
    "HTTPS в антивирусе.";
// The fallback hint, expected when neither a code nor a known word is found, as for the empty
// failure or an unknown code.
const std::string AGAIN = "Попробуйте ещё раз.";

// Spells a generic errno value the way io_error_text does, so the table's failures carry code
// markers exactly as real IO failures would.
std::string os_error(int code) {
  return io_error_text(std::error_code(code, std::generic_category()));
}

// No opening, hint or details are added to these texts; each literal is copied into a std::string
// before the call.
TEST(ClientUpdateErrorText, PlayerTextsPassUnchanged) {
  for (const std::string text :
       {"Обновление отменено.", "Закройте игру перед обновлением клиента: KAVESK_MP.exe, RDR2.exe",
        "Игра всё ещё запущена", "Сервер обновлений временно отдаёт прошлую сборку"}) {
    EXPECT_EQ(client_update_error_text(text), text);
  }
}

struct HintCase {
  std::string failure;
  std::string hint;
};

class ClientUpdateHint : public ::testing::TestWithParam<HintCase> {};

// The failure appears in the details untouched, after the opening, the hint and the label.
TEST_P(ClientUpdateHint, IsChosenFromTheFailure) {
  const auto& c = GetParam();
  EXPECT_EQ(client_update_error_text(c.failure), OPENING + c.hint + " Подробности: " + c.failure);
}

// "CERTIFICATE" and "ХЭШ" in capitals show that words match whatever their case, Cyrillic
// included, while "Invalid checksum" matches no damage word and falls back to AGAIN.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientUpdateHint,
    ::testing::Values(HintCase{"install: " + os_error(ENOSPC), DISK_FULL},
                      HintCase{"hash: " + os_error(EDQUOT), DISK_FULL},
                      HintCase{"install client file: " + os_error(EACCES), FILE_BUSY},
                      HintCase{"install client file: " + os_error(EPERM), FILE_BUSY},
                      HintCase{"backup current file: " + os_error(EBUSY), FILE_BUSY},
                      HintCase{"backup current file: " + os_error(ETXTBSY), FILE_BUSY},
                      // Codes come before words, and the disk-full code before the busy one.
                      HintCase{"connect failed " + os_error(EACCES), FILE_BUSY},
                      HintCase{os_error(EACCES) + " " + os_error(ENOSPC), DISK_FULL},
                      // The closing parenthesis is part of the search: 130 is not 13.
                      HintCase{"install: odd (os error 130)", AGAIN},
                      HintCase{"TLS handshake timeout", SECURE}, HintCase{"invalid peer CERTIFICATE", SECURE},
                      HintCase{"download.example: Сервер обновлений клиента недоступен (HTTP 503)", NETWORK},
                      HintCase{"error sending request for url (https://x/): Connection refused", NETWORK},
                      HintCase{"Загрузка клиента оборвалась", NETWORK},
                      HintCase{"host: Неверная подпись пакета клиента", DAMAGED},
                      HintCase{"Хэш загруженного клиента не совпадает с манифестом", DAMAGED},
                      HintCase{"ХЭШ", DAMAGED}, HintCase{"extract: Invalid checksum", AGAIN}));

TEST(ClientUpdateErrorText, EmptyFailureGivesEmptyDetails) {
  EXPECT_EQ(client_update_error_text(""), OPENING + AGAIN + " Подробности: ");
}

// The limit counts UTF-8 characters, not bytes: 300 "ж" are 600 bytes yet stay whole, and a 301st
// character of either kind is cut off and marked by one "…".
TEST(ClientUpdateErrorText, DetailsKeepThreeHundredCharactersCountingLetters) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  for (const std::string_view letter : {"x", "ж"}) {
    const std::string exact = repeat(letter, 300);
    EXPECT_EQ(client_update_error_text(exact), OPENING + AGAIN + " Подробности: " + exact);
    EXPECT_EQ(client_update_error_text(exact + std::string(letter)),
              OPENING + AGAIN + " Подробности: " + exact + "…");
  }
}

// A code matches only inside "(os error N)" with the closing parenthesis right after the digits,
// so 50 is not 5 and a bare "os error 5" does not count.
TEST(ErrorHasOsCode, MatchesTheWholeCode) {
  EXPECT_TRUE(error_has_os_code("x (os error 5)", 5));
  EXPECT_FALSE(error_has_os_code("x (os error 50)", 5));
  EXPECT_FALSE(error_has_os_code("x os error 5", 5));
}

}  // namespace
}  // namespace kavesk::mpclient
