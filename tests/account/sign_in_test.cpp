// Sign-in, sign-out and the confirmation mail, through the dispatcher against the stand-in site.

#include "account/session.hpp"
#include "account_fixture.hpp"
#include "support/eventually.hpp"

namespace kavesk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view LOGIN_PATH = "/api/game/launcher/login";
constexpr std::string_view RESEND_PATH = "/api/auth/verify-email/request";

// Login and password carry surrounding spaces so the tests can check they are sent unchanged, not
// trimmed.
const Json login_args{{"input", {{"login", " bob "}, {"password", " secret "}}}};

class SignIn : public AccountFixture {
 protected:
  // Registers a fixed reply on the login path. The tests call start_site afterwards.
  void serve_login(int status, std::string body) {
    serve("POST", std::string(LOGIN_PATH), reply_with(status, body));
  }
};

// On success the reply holds only ok and user.username. The request is compact JSON with login and
// password as typed plus supportsRefresh true. refreshToken is stored as refresh_token, unknown
// members such as extra are ignored, and the registration cookie is cleared.
TEST_F(SignIn, SendsTheFormAsTypedAndKeepsTheSessionInMemoryAndInTheStore) {
  serve_login(200, R"({"session":"tok","refreshToken":"ref","user":{"username":"Bob","id":7},"extra":1})");
  start_site();
  // The cookie is set before the call so the test can see sign-in clear it.
  state_.registration_cookie.set("kavesk.sid=old");

  auto reply = call("auth_login", login_args);

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", true}, {"username", "Bob"}}));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, LOGIN_PATH);
  EXPECT_EQ(header(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"login":" bob ","password":" secret ","supportsRefresh":true})");
  EXPECT_EQ(stored_blob(), R"({"token":"tok","username":"Bob","refresh_token":"ref"})");
  EXPECT_EQ(session(), (AuthSession{"tok", "Bob", "ref"}));
  EXPECT_EQ(state_.registration_cookie.copy(), std::nullopt);
}

// The login path is appended to the base as it stands, so a base of "/" yields "//api/...". Both
// paths are served, and the single recorded request must be the double-slash one.
TEST_F(SignIn, ABaseEndingInASlashGivesADoubleSlash) {
  serve_login(200, R"({"session":"t","user":{"username":"u"}})");
  serve("POST", "//api/game/launcher/login", reply_with(200, R"({"session":"t","user":{"username":"u"}})"));
  start_site("/");
  ASSERT_TRUE(call("auth_login", login_args));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].path, "//api/game/launcher/login");
}

// A null refreshToken becomes nullopt in memory and is left out of the stored form.
TEST_F(SignIn, ARefreshTokenOfNullIsLeftOutOfTheStoredEntry) {
  serve_login(200, R"({"session":"t","refreshToken":null,"user":{"username":"u"}})");
  start_site();
  ASSERT_TRUE(call("auth_login", login_args));
  EXPECT_EQ(stored_blob(), R"({"token":"t","username":"u"})");
  EXPECT_EQ(session(), (AuthSession{"t", "u", std::nullopt}));
}

// A served login reply. error_start is the prefix the reply's error text must begin with.
struct Refusal {
  std::string name;
  int status;
  std::string body;
  std::string content_type;
  std::string error_start;
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class SignInRefused : public SignIn, public ::testing::WithParamInterface<Refusal> {};

// Any refusal answers with exactly ok false plus error (two members). The stored entry, the
// in-memory session and the registration cookie all keep their earlier values.
TEST_P(SignInRefused, RepliesWithTheTextAndChangesNothing) {
  const auto& p = GetParam();
  serve("POST", std::string(LOGIN_PATH), reply_with(p.status, p.body, p.content_type));
  start_site();
  platform_.credentials["KAVESK/launcher-session"] = "old entry";
  state_.session_value = AuthSession{"old", "Old", std::nullopt};
  state_.registration_cookie.set("kavesk.sid=kept");

  auto reply = call("auth_login", login_args);

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("ok", true), false);
  EXPECT_THAT(reply->value("error", ""), StartsWith(p.error_start));
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_EQ(stored_blob(), "old entry");
  EXPECT_EQ(session(), (AuthSession{"old", "Old", std::nullopt}));
  EXPECT_EQ(state_.registration_cookie.copy(), "kavesk.sid=kept");
}

// An error object with a message gives that message, even when empty. An error given as a string,
// or no envelope at all, gives the fixed fallback text. A non-JSON body, or a 200 reply lacking
// user or repeating a member, gives the client's decoding error text instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, SignInRefused,
    ::testing::Values(
        Refusal{"envelope", 401, R"({"error":{"message":"Неверный пароль","code":1}})", "application/json",
                "Неверный пароль"},
        Refusal{"empty_message_is_kept", 403, R"({"error":{"message":""}})", "application/json", ""},
        Refusal{"error_as_text", 401, R"({"error":"bad"})", "application/json", "Не удалось войти в аккаунт"},
        Refusal{"no_envelope", 500, R"({})", "application/json", "Не удалось войти в аккаунт"},
        Refusal{"html_gateway_error_is_a_read_error", 502, "<html>Bad gateway</html>", "text/html",
                "error decoding response body"},
        Refusal{"success_without_user", 200, R"({"session":"t"})", "application/json",
                "missing field `user`"},
        Refusal{"success_with_duplicate_member", 200,
                R"({"session":"t","session":"u","user":{"username":"u"}})", "application/json",
                "error decoding response body: duplicate field `session`"}),
    [](const auto& info) { return info.param.name; });

// Exact reply: an empty message stays empty rather than being replaced by the fallback.
TEST_F(SignIn, AnEmptyErrorMessageIsTheTextItself) {
  serve_login(401, R"({"error":{"message":""}})");
  start_site();
  auto reply = call("auth_login", login_args);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"error", ""}, {"ok", false}}));
}

// refused_url yields a base where the connection fails. The reply's error is the fixed
// authorisation-service prefix followed by the client's own transport message.
TEST_F(SignIn, ATransportFailureNamesTheAuthorisationService) {
  set_base(refused_url(""));
  auto reply = call("auth_login", login_args);
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->value("error", ""),
              StartsWith("Сервис авторизации недоступен: error sending request for url"));
}

// An empty base fails inside the client yet takes the same transport-failure path. The message
// still names the login path it tried.
TEST_F(SignIn, AnEmptyBaseIsRefusedByTheClientAsATransportFailure) {
  set_base("");
  auto reply = call("auth_login", login_args);
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->value("error", ""), StartsWith("Сервис авторизации недоступен: "));
  EXPECT_THAT(reply->value("error", ""), HasSubstr("/api/game/launcher/login"));
}

// The site accepts, but the store write fails. The reply carries the store's text, and the old
// in-memory session and the cookie stay, so memory is never updated without a successful store.
TEST_F(SignIn, AFailedStoreKeepsThePreviousSessionEverywhere) {
  serve_login(200, R"({"session":"new","user":{"username":"New"}})");
  start_site();
  state_.session_value = AuthSession{"old", "Old", "r"};
  state_.registration_cookie.set("kavesk.sid=kept");
  platform_.credential_error = "Keyring is locked";

  auto reply = call("auth_login", login_args);

  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"error", "Keyring is locked"}, {"ok", false}}));
  EXPECT_EQ(session(), (AuthSession{"old", "Old", "r"}));
  EXPECT_EQ(state_.registration_cookie.copy(), "kavesk.sid=kept");
}

// The handler counts concurrent login requests and holds the "first" one until release. The second
// command must wait on session_lock instead of reaching the site, so at most one sign-in talks to
// the site at a time.
TEST_F(SignIn, ASecondSignInStartsItsRequestOnlyAfterTheFirstHasReplied) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> in_flight{0}, most_in_flight{0};
  serve("POST", std::string(LOGIN_PATH), [&](const httplib::Request& req, httplib::Response& res) {
    // most_in_flight keeps the peak number of requests inside the handler.
    most_in_flight = std::max(most_in_flight.load(), ++in_flight);
    // Only the first request blocks; the second's body lacks "first" and returns at once.
    if (req.body.find("first") != std::string::npos) released.wait();
    --in_flight;
    res.set_content(R"({"session":"t","user":{"username":")" +
                        std::string(req.body.find("first") != std::string::npos ? "first" : "second") +
                        R"("}})",
                    "application/json");
  });
  start_site();
  auto first = start("auth_login", Json{{"input", {{"login", "first"}, {"password", "p"}}}});
  // Waiting until the first request has reached the site ensures the second starts while the first
  // holds the lock.
  ASSERT_TRUE(eventually([&] { return request_count() > 0 || in_flight > 0; }));
  auto second = start("auth_login", Json{{"input", {{"login", "second"}, {"password", "p"}}}});
  // The second command is running but must be waiting for the session lock, not talking to the site.
  ASSERT_TRUE(eventually([&] { return state_.session_lock.waiting() == 1; }));
  EXPECT_EQ(in_flight.load(), 1);
  // Releasing lets the first reply; only then may the second send its request.
  release.set_value();
  EXPECT_EQ(first.get()->value("username", ""), "first");
  EXPECT_EQ(second.get()->value("username", ""), "second");
  EXPECT_EQ(most_in_flight.load(), 1);
  // The sign-in that finishes last owns the in-memory session.
  EXPECT_EQ(session()->username, "second");
}

// Argument errors fail the call itself, not as an ok:false reply. The error text names the
// argument and command.
TEST_F(SignIn, AMissingOrMistypedInputFailsTheCallWithTheArgumentError) {
  auto missing = call("auth_login", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `input` for command `auth_login`: command auth_login missing required key input");
  auto no_password = call("auth_login", Json{{"input", {{"login", "a"}}}});
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error(), "invalid args `input` for command `auth_login`: missing field `password`");
}

// Sign-out deletes the stored entry and the in-memory session and replies ok true. The
// registration cookie is kept for a later resend.
TEST_F(SignIn, SignOutForgetsTheSessionButKeepsTheRegistrationCookie) {
  platform_.credentials["KAVESK/launcher-session"] = "entry";
  state_.session_value = AuthSession{"t", "u", std::nullopt};
  state_.registration_cookie.set("kavesk.sid=x");
  auto reply = call("auth_logout");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"ok", true}}));
  EXPECT_EQ(stored_blob(), std::nullopt);
  EXPECT_EQ(session(), std::nullopt);
  EXPECT_EQ(state_.registration_cookie.copy(), "kavesk.sid=x");
}

// A store that cannot delete is ignored; the in-memory session is still cleared and the reply is
// still ok.
TEST_F(SignIn, SignOutSucceedsWhenTheStoreCannotDelete) {
  platform_.credential_error = "no store";
  state_.session_value = AuthSession{"t", "u", std::nullopt};
  EXPECT_EQ(*call("auth_logout"), (Json{{"ok", true}}));
  EXPECT_EQ(session(), std::nullopt);
}

// --- the confirmation mail

class Resend : public AccountFixture {};

// Without a registration cookie the command replies with fixed text and sends no request.
TEST_F(Resend, WithoutARegistrationCookieSendsThePlayerToTheSiteWithoutAnyRequest) {
  start_site();
  auto reply = call("auth_resend_verification");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            (Json{{"error", "Войдите на сайте kavesk.example и отправьте письмо из личного кабинета."},
                  {"ok", false}}));
  EXPECT_EQ(request_count(), 0u);
}

// Sign-in clears the cookie, so a resend afterwards gets the same fixed text and nothing reaches
// the resend path.
TEST_F(Resend, AfterASignInTheCookieIsGoneToo) {
  serve("POST", std::string(LOGIN_PATH), reply_with(200, R"({"session":"t","user":{"username":"u"}})"));
  start_site();
  state_.registration_cookie.set("kavesk.sid=abc");
  ASSERT_TRUE(call("auth_login", login_args));
  auto reply = call("auth_resend_verification");
  EXPECT_THAT(reply->value("error", ""), StartsWith("Войдите на сайте "));
  EXPECT_TRUE(requests_to(RESEND_PATH).empty());
}

// The kept cookie goes out as the Cookie header on a POST with an empty body. A 204 with no body
// counts as success.
TEST_F(Resend, SendsTheKeptCookieWithAnEmptyPost) {
  serve("POST", std::string(RESEND_PATH), reply_with(204, ""));
  start_site();
  state_.registration_cookie.set("kavesk.sid=abc");
  auto reply = call("auth_resend_verification");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"ok", true}}));
  const auto seen = requests_to(RESEND_PATH);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(header(seen[0], "Cookie"), "kavesk.sid=abc");
  EXPECT_EQ(seen[0].body, "");
}

// A served resend reply and the exact error text the reply must carry.
struct ResendCase {
  std::string name;
  int status;
  std::string body;
  std::string error;
  friend void PrintTo(const ResendCase& r, std::ostream* os) { *os << r.name; }
};

class ResendRefused : public Resend, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(ResendRefused, RepliesWithTheText) {
  serve("POST", std::string(RESEND_PATH), reply_with(GetParam().status, GetParam().body));
  start_site();
  state_.registration_cookie.set("kavesk.sid=abc");
  auto reply = call("auth_resend_verification");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"error", GetParam().error}, {"ok", false}}));
}

// A 401 uses its own fixed text and ignores the body. Other statuses use the envelope's message. A
// missing envelope, or a body that is not JSON, gives the fixed fallback.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResendRefused,
    ::testing::Values(
        ResendCase{"unauthorised_has_its_own_text", 401, R"({"error":{"message":"ignored"}})",
                   "Не получилось отправить письмо отсюда. Войдите на сайте kavesk.example и "
                   "отправьте его из личного кабинета."},
        ResendCase{"envelope", 429, R"({"error":{"message":"Подождите минуту"}})", "Подождите минуту"},
        ResendCase{"no_envelope", 500, R"({"status":"x"})", "Не удалось отправить письмо"},
        ResendCase{"unreadable_body_counts_as_null", 500, "oops", "Не удалось отправить письмо"}),
    [](const auto& info) { return info.param.name; });

// A failed connection is reported with the fixed site-unavailable prefix followed by the client's
// transport message.
TEST_F(Resend, ATransportFailureSaysTheSiteIsUnreachable) {
  set_base(refused_url(""));
  state_.registration_cookie.set("kavesk.sid=abc");
  auto reply = call("auth_resend_verification");
  EXPECT_THAT(reply->value("error", ""), StartsWith("Сайт недоступен: error sending request for url"));
}

}  // namespace
}  // namespace kavesk::test
