// Registration end to end through the dispatcher: the site's settings, the captcha view driven as
// the page and the captcha page would drive it, the registration request, the cookie, the invite
// marker and the promo code.

#include "account/registration.hpp"
#include "account_fixture.hpp"
#include "commands/captcha_views.hpp"
#include "commands/dispatch.hpp"
#include "core/text.hpp"
#include "support/eventually.hpp"

namespace kavesk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two endpoints every registration uses: the site's settings are fetched first, then the
// account is posted.
constexpr std::string_view CONFIG_PATH = "/api/auth/config";
constexpr std::string_view REGISTER_PATH = "/api/auth/register";

// An empty captchaSiteKey means registration needs no captcha step: no captcha view opens and the
// token is sent as null.
const std::string OPEN_NO_CAPTCHA = R"({"registrationEnabled":true,"captchaSiteKey":""})";
const std::string OPEN_WITH_CAPTCHA = R"({"registrationEnabled":true,"captchaSiteKey":"site-key"})";

// The input carries surrounding whitespace on purpose: the tests expect login and email to be
// trimmed and the password to be sent unchanged. A null promo means no promo request is made.
Json register_args(Json promo = nullptr,
                   Json rect = {{"x", 10}, {"y", 20.5}, {"width", 300}, {"height", 400}}) {
  return Json{
      {"input",
       {{"login", "  bob "}, {"email", " bob@example.org\n"}, {"password", " pw "}, {"promo", promo}}},
      {"captchaRect", rect}};
}

class Registration : public AccountFixture {
 public:
  void serve_config(int status, std::string body) {
    serve("GET", std::string(CONFIG_PATH), reply_with(status, body));
  }

  // The registration endpoint: the status, the body and the Set-Cookie values, in order.
  void serve_register(int status, std::string body, std::vector<std::string> cookies = {}) {
    // The headers are added with emplace, so several Set-Cookie headers go out in the given order.
    // This is what the first-match rule for the site cookie is tested against.
    serve("POST", std::string(REGISTER_PATH), [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& c : cookies) res.headers.emplace("Set-Cookie", c);
      res.set_content(body, "application/json");
    });
  }

  // The promo endpoint, for any code.
  void serve_promo(int status, std::string body) {
    // A regex route, so any code in the path segment, escaped or not, reaches this handler.
    serve("POST", R"(/api/promo/.+/use)", reply_with(status, body));
  }

  std::string own(std::string_view path) { return site_.url() + std::string(path); }

  void set_invite_marker() {
    // The registry entry whose removal marks a successful registration; the refusal and cancel
    // tests expect it to survive.
    platform_.registry["Software\\KAVESK\\InviteInstaller"] = "KAVESK-Setup-AB12.exe";
  }
  bool invite_marker_present() {
    // The launcher's own thread may touch the fake registry, so the read takes the platform's
    // mutex.
    std::lock_guard lock(platform_.mutex);
    return platform_.registry.contains("Software\\KAVESK\\InviteInstaller");
  }
};

// Of the four cookies, the first kavesk.sid wins. It is trimmed, and its attributes after the
// semicolon are dropped, which gives "kavesk.sid=s3cr3t"; the later "kavesk.sid=later" is ignored.
TEST_F(Registration, WithoutCaptchaCreatesTheAccountKeepsTheCookieAndRemovesTheInviteMarker) {
  serve_config(200, OPEN_NO_CAPTCHA);
  serve_register(
      201, "{}",
      {"tracking=\xC3\xA9; Path=/", "other=1", "  kavesk.sid=s3cr3t ; Path=/; HttpOnly", "kavesk.sid=later"});
  start_site();
  set_invite_marker();

  auto reply = call("auth_register", register_args());

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", true}, {"promo", nullptr}}));
  const auto seen = requests();
  // Only two requests go out, settings then account; with a null promo nothing is sent to the
  // promo endpoint.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, CONFIG_PATH);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, REGISTER_PATH);
  EXPECT_EQ(header(seen[1], "Content-Type"), "application/json");
  // No cookie is sent on the registration request itself.
  EXPECT_EQ(header(seen[1], "Cookie"), "<none>");
  // The body keys come out in sorted order, the token is null because the settings asked for no
  // captcha, and only login and email lose their whitespace.
  EXPECT_EQ(seen[1].body,
            R"({"captchaToken":null,"email":"bob@example.org","login":"bob","password":" pw "})");
  EXPECT_EQ(state_.registration_cookie.copy(), "kavesk.sid=s3cr3t");
  EXPECT_FALSE(invite_marker_present());
  // The captcha-passed event fires once even when no captcha was shown.
  EXPECT_EQ(events("auth:captcha-passed").size(), 1u);
  EXPECT_TRUE(shell_.child_view_labels().empty());
}

// name feeds both PrintTo and the generated test name; error_start is matched as a prefix of the
// reply's error.
struct Refusal {
  std::string name;
  int config_status;
  std::string config_body;
  int register_status;
  std::string register_body;
  std::string error_start;
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class RegistrationRefused : public Registration, public ::testing::WithParamInterface<Refusal> {};

// Every refusal replies with exactly ok=false and an error. The preset old cookie is not replaced
// by the "kavesk.sid=new" the endpoint would set, and the invite marker stays.
TEST_P(RegistrationRefused, RepliesWithTheTextAndKeepsTheOldCookieAndMarker) {
  const auto& p = GetParam();
  serve_config(p.config_status, p.config_body);
  serve_register(p.register_status, p.register_body, {"kavesk.sid=new"});
  start_site();
  set_invite_marker();
  state_.registration_cookie.set("kavesk.sid=old");

  // A promo is given, yet a refused registration adds no promo outcome, which the two-key size
  // check below proves.
  auto reply = call("auth_register", register_args("PROMO"));

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("ok", true), false);
  EXPECT_THAT(reply->value("error", ""), StartsWith(p.error_start));
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_EQ(state_.registration_cookie.copy(), "kavesk.sid=old");
  EXPECT_TRUE(invite_marker_present());
}

// The cases run in order: a failing settings status named in the text; undecodable settings;
// registrationEnabled given as the string "true", which counts as closed; settings that are not an
// object; a register error envelope whose message is shown; and refusals without an envelope,
// which fall back to the generic text.
INSTANTIATE_TEST_SUITE_P(
    Replies, RegistrationRefused,
    ::testing::Values(Refusal{"config_unavailable_names_the_status", 503, "not json", 201, "{}",
                              "Сайт недоступен (код 503). Попробуйте позже."},
                      Refusal{"config_unreadable", 200, "<html>", 201, "{}", "error decoding response body"},
                      Refusal{"enabled_as_text_is_closed", 200, R"({"registrationEnabled":"true"})", 201,
                              "{}", "Регистрация сейчас недоступна. Попробуйте позже."},
                      Refusal{"config_not_an_object_is_closed", 200, "[true]", 201, "{}",
                              "Регистрация сейчас недоступна. Попробуйте позже."},
                      Refusal{"register_envelope", 200, OPEN_NO_CAPTCHA, 409,
                              R"({"error":{"message":"Логин занят"}})", "Логин занят"},
                      Refusal{"register_no_envelope", 200, OPEN_NO_CAPTCHA, 400, R"({"message":"x"})",
                              "Не удалось создать аккаунт"},
                      Refusal{"register_unreadable", 200, OPEN_NO_CAPTCHA, 500, "<html>",
                              "Не удалось создать аккаунт"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Registration, TransportFailuresNameTheSite) {
  // Every request fails in transport, so the reply is an ok=false text that starts with the
  // site-unavailable prefix, followed by the HTTP client's own message.
  set_base(refused_url(""));
  auto reply = call("auth_register", register_args());
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->value("error", ""), StartsWith("Сайт недоступен: error sending request for url"));
}

// "kavesk.sidx" does not match the cookie name exactly, so the success carries no site cookie. The
// old cookie is cleared, and the promo " CODE " is trimmed to CODE, reported as unbound without a
// promo request.
TEST_F(Registration, ASuccessWithoutTheSiteCookieClearsTheOldOneAndThePromoCannotBeBound) {
  serve_config(200, OPEN_NO_CAPTCHA);
  serve_register(200, "", {"session=abc", "kavesk.sidx=1"});
  start_site();
  state_.registration_cookie.set("kavesk.sid=old");

  auto reply = call("auth_register", register_args(" CODE "));

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", true},
                          {"promo",
                           {{"ok", false},
                            {"text",
                             "Промокод CODE не привязался: сайт не вернул сессию. Введите его на сайте "
                             "kavesk.example в личном кабинете."}}}}));
  EXPECT_EQ(state_.registration_cookie.copy(), std::nullopt);
  EXPECT_EQ(request_count(), 2u);
}

// --- the captcha

TEST_F(Registration, CaptchaPassedSendsTheFirstTokenOfTheFragment) {
  serve_config(200, OPEN_WITH_CAPTCHA);
  serve_register(200, "{}", {"kavesk.sid=abc"});
  start_site();

  // A zero width and a negative height are both raised to 1 in the view's rect, and the
  // coordinates come back as doubles.
  auto reply =
      start("auth_register", register_args(nullptr, {{"x", 5}, {"y", 6}, {"width", 0}, {"height", -5}}));
  // Captcha views are labelled by a counter; the first one in this fixture is captcha-0.
  ASSERT_TRUE(wait_for_view("captcha-0"));
  const auto lines = shell_lines();
  const auto view =
      std::find_if(lines.begin(), lines.end(), [](const Json& l) { return l.value("shell", "") == "view"; });
  ASSERT_NE(view, lines.end());
  EXPECT_EQ((*view)["url"], own("/launcher-captcha.html?embed=1"));
  EXPECT_EQ((*view)["rect"], (Json{{"x", 5.0}, {"y", 6.0}, {"width", 1.0}, {"height", 1.0}}));
  // Nothing is reported as passed while the view is still open.
  EXPECT_TRUE(events("auth:captcha-passed").empty());

  // The captcha page's own navigation stays in the view.
  EXPECT_TRUE(shell_.navigate_child_view("captcha-0", own("/launcher-captcha.html?step=2")));
  // Returning false stops the navigation. The token comes from the fragment: the empty pair
  // between the two ampersands is skipped, the first token is taken over the later "second", and
  // it is percent-decoded with '+' turned into a space.
  EXPECT_FALSE(shell_.navigate_child_view(
      "captcha-0", own("/launcher-captcha/done#a=1&&token=x%2By+z%20%F0%9F%98%80&token=second")));

  auto result = reply.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Json{{"ok", true}, {"promo", nullptr}}));
  const auto registered = requests_to(REGISTER_PATH);
  ASSERT_EQ(registered.size(), 1u);
  // %2B becomes a literal '+', the bare '+' and %20 both become spaces, and the escaped bytes pass
  // through unchanged.
  EXPECT_EQ(json_body(registered[0])["captchaToken"], "x+y z \xF0\x9F\x98\x80");
  EXPECT_TRUE(shell_.child_view_labels().empty());
  EXPECT_EQ(events("auth:captcha-passed").size(), 1u);
}

TEST_F(Registration, OtherSitesOpenInTheBrowserOnlyForWebAddresses) {
  serve_config(200, OPEN_WITH_CAPTCHA);
  start_site();
  auto reply = start("auth_register", register_args());
  ASSERT_TRUE(wait_for_view("captcha-0"));

  // Each of these returns false; only the http and https addresses reach platform_.opened, while
  // mailto and file open nothing.
  EXPECT_FALSE(shell_.navigate_child_view("captcha-0", "https://captcha.example/terms?a=1"));
  EXPECT_FALSE(shell_.navigate_child_view("captcha-0", "mailto:help@kavesk.example"));
  EXPECT_FALSE(shell_.navigate_child_view("captcha-0", "file:///etc/passwd"));
  // The same paths on another host are not the captcha's outcome.
  EXPECT_FALSE(shell_.navigate_child_view("captcha-0", "http://elsewhere.example/launcher-captcha/cancel"));
  // A script's own navigation elsewhere stays in the view and opens nothing.
  EXPECT_FALSE(shell_.navigate_child_view("captcha-0", "https://ads.example/popup", false));
  EXPECT_EQ(platform_.opened, (std::vector<std::string>{"https://captcha.example/terms?a=1",
                                                        "http://elsewhere.example/launcher-captcha/cancel"}));
  // Scripts still move the captcha on its own site.
  EXPECT_TRUE(shell_.navigate_child_view("captcha-0", own("/launcher-captcha.html?step=2"), false));
  // A zero wait that times out shows the registration is still waiting on its captcha after all
  // these navigations.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ASSERT_TRUE(call("auth_captcha_cancel"));
  // The cancel reply has exactly the keys cancelled and ok, with no error text.
  EXPECT_EQ(*reply.get(), (Json{{"cancelled", true}, {"ok", false}}));
}

// One way of ending an open captcha; end runs on the live fixture after the view is up.
struct CaptchaEnd {
  std::string name;
  std::function<void(Registration&)> end;
  friend void PrintTo(const CaptchaEnd& c, std::ostream* os) { *os << c.name; }
};

class CaptchaCancelled : public Registration, public ::testing::WithParamInterface<CaptchaEnd> {};

// Every ending replies as cancelled. The account endpoint is never called, the view is gone, no
// passed event is sent, and the invite marker stays.
TEST_P(CaptchaCancelled, RepliesCancelledWithoutRegistering) {
  serve_config(200, OPEN_WITH_CAPTCHA);
  serve_register(200, "{}", {"kavesk.sid=abc"});
  start_site();
  set_invite_marker();

  auto reply = start("auth_register", register_args("CODE"));
  ASSERT_TRUE(wait_for_view("captcha-0"));
  GetParam().end(*this);

  auto result = reply.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Json{{"cancelled", true}, {"ok", false}}));
  EXPECT_TRUE(requests_to(REGISTER_PATH).empty());
  EXPECT_TRUE(shell_.child_view_labels().empty());
  EXPECT_TRUE(events("auth:captcha-passed").empty());
  EXPECT_TRUE(invite_marker_present());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CaptchaCancelled,
    ::testing::Values(CaptchaEnd{"from_the_page",
                                 [](Registration& t) {
                                   // The cancel command itself replies with null; the cancellation
                                   // shows only in the register reply.
                                   auto r = t.call("auth_captcha_cancel");
                                   ASSERT_TRUE(r);
                                   EXPECT_EQ(*r, Json(nullptr));
                                 }},
                      CaptchaEnd{"by_navigation",
                                 [](Registration& t) {
                                   // The cancel path on the site's own host ends the captcha; the
                                   // same path elsewhere is only opened in the browser.
                                   EXPECT_FALSE(t.shell_.navigate_child_view(
                                       "captcha-0", t.own("/launcher-captcha/cancel")));
                                 }},
                      CaptchaEnd{"done_without_fragment",
                                 [](Registration& t) {
                                   // A done address with no fragment, or with an empty token,
                                   // counts as a cancel, not a pass.
                                   EXPECT_FALSE(t.shell_.navigate_child_view(
                                       "captcha-0", t.own("/launcher-captcha/done")));
                                 }},
                      CaptchaEnd{"done_with_an_empty_token",
                                 [](Registration& t) {
                                   EXPECT_FALSE(t.shell_.navigate_child_view(
                                       "captcha-0", t.own("/launcher-captcha/done#token=")));
                                 }},
                      CaptchaEnd{"the_page_ended",
                                 [](Registration& t) {
                                   // As the launcher wires it: the page's end
                                   // ends what waited on its views.
                                   t.shell_.set_page_end_handler([&t] { commands::page_ended(t.app_); });
                                   t.shell_.end_page();
                                 }},
                      CaptchaEnd{"view_closed_by_the_launcher",
                                 [](Registration& t) {
                                   // Wraps the shell as the captcha views the account code closes.
                                   commands::ShellCaptchaViews views(t.shell_);
                                   kavesk::account::close_captcha_windows(t.app_.captcha, views);
                                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Registration, ACancelBeforeTheCaptchaMakesItReplyCancelledWithoutAView) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler waits on the shared future, so the settings reply is held back until the cancel
  // has been made.
  serve("GET", std::string(CONFIG_PATH), [&](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content(OPEN_WITH_CAPTCHA, "application/json");
  });
  start_site();
  auto reply = start("auth_register", register_args());
  // The page cancels while the settings request is still out; the captcha must not come up.
  ASSERT_TRUE(eventually([&] { return request_count() > 0; }));
  ASSERT_TRUE(call("auth_captcha_cancel"));
  release.set_value();
  EXPECT_EQ(*reply.get(), (Json{{"cancelled", true}, {"ok", false}}));
  // No view line at all reaches the shell, not even one closed again later.
  for (const auto& line : shell_lines()) EXPECT_NE(line.value("shell", ""), "view");
}

TEST_F(Registration, ASecondRegistrationEndsTheFirstOnesCaptcha) {
  serve_config(200, OPEN_WITH_CAPTCHA);
  serve_register(200, "{}", {"kavesk.sid=abc"});
  start_site();

  auto first = start("auth_register", register_args());
  ASSERT_TRUE(wait_for_view("captcha-0"));
  // Starting a second registration cancels the first, whose reply comes back as cancelled. The
  // counter then moves the new view to captcha-1, the only view left.
  auto second = start("auth_register", register_args());
  EXPECT_EQ(*first.get(), (Json{{"cancelled", true}, {"ok", false}}));
  ASSERT_TRUE(wait_for_view("captcha-1"));
  EXPECT_THAT(shell_.child_view_labels(), ElementsAre("captcha-1"));

  EXPECT_FALSE(shell_.navigate_child_view("captcha-1", own("/launcher-captcha/done#token=tok")));
  EXPECT_EQ(*second.get(), (Json{{"ok", true}, {"promo", nullptr}}));
  const auto registered = requests_to(REGISTER_PATH);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(json_body(registered[0])["captchaToken"], "tok");
}

// With no main window the command fails outright with an error, instead of replying ok=false.
TEST_F(Registration, WithoutTheMainWindowTheCallFails) {
  serve_config(200, OPEN_WITH_CAPTCHA);
  start_site();
  shell_.close_main_window();
  auto reply = call("auth_register", register_args());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Окно лаунчера не найдено");
}

// A missing captchaRect is reported by its key. When both arguments are wrong, only input's error
// is shown. A rect given as a three-element array fails on its length.
TEST_F(Registration, ArgumentsAreReadInputFirst) {
  auto no_rect = call("auth_register", Json{{"input", register_args()["input"]}});
  ASSERT_FALSE(no_rect);
  EXPECT_EQ(no_rect.error(),
            "invalid args `captchaRect` for command `auth_register`: command auth_register missing required "
            "key captchaRect");
  auto bad_both = call("auth_register", Json{{"input", {{"login", 1}}}, {"captchaRect", "x"}});
  ASSERT_FALSE(bad_both);
  EXPECT_THAT(bad_both.error(),
              StartsWith("invalid args `input` for command `auth_register`: invalid type: integer `1`"));
  auto rect_as_array =
      call("auth_register", Json{{"input", register_args()["input"]}, {"captchaRect", {1, 2, 3}}});
  ASSERT_FALSE(rect_as_array);
  EXPECT_THAT(rect_as_array.error(), HasSubstr("invalid length 3, expected struct Rect with 4 elements"));
}

// --- the promo code

struct PromoCase {
  // typed is the promo as entered, path the request target expected for it, and status and body
  // the promo endpoint's reply. outcome is the expected promo field of the register reply.
  std::string name;
  std::string typed;
  std::string path;
  int status;
  std::string body;
  Json outcome;
  friend void PrintTo(const PromoCase& c, std::ostream* os) { *os << c.name; }
};

// Every unbound-promo text ends with this tail.
const std::string PROMO_FAIL_TAIL = ". Введите его на сайте kavesk.example в личном кабинете.";

class PromoBinding : public Registration, public ::testing::WithParamInterface<PromoCase> {};

// Each case makes three requests: settings, account, promo. The promo request carries the cookie
// from the registration's Set-Cookie and the body {"replace":false}.
TEST_P(PromoBinding, GivesTheOutcomeAndTheAccountStaysCreated) {
  const auto& p = GetParam();
  serve_config(200, OPEN_NO_CAPTCHA);
  serve_register(200, "{}", {"kavesk.sid=abc"});
  serve_promo(p.status, p.body);
  start_site();

  auto reply = call("auth_register", register_args(p.typed));

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", true}, {"promo", p.outcome}}));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, REGISTER_PATH);
  EXPECT_TRUE(iequals_ascii(seen[2].path, p.path)) << seen[2].path;  // escapes may come in either case
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(header(seen[2], "Cookie"), "kavesk.sid=abc");
  EXPECT_EQ(header(seen[2], "Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, R"({"replace":false})");
}

// The reason is placed between the fixed prefix and PROMO_FAIL_TAIL.
Json promo_failed(const std::string& code, const std::string& reason) {
  return Json{{"ok", false}, {"text", "Промокод " + code + " не привязался: " + reason + PROMO_FAIL_TAIL}};
}
Json promo_bound(const std::string& shown) {
  return Json{{"ok", true},
              {"text", "Промокод " + shown +
                           " привязан. Стартовый набор получишь в игре, когда выберешь персонажа."}};
}

// bound shows the code the site returns. A non-string code falls back to the typed one, and 201
// "replaced" also counts as bound. A conflict names authorCode.authorCode, but a plain-string
// authorCode gets the fallback wording. Unknown statuses and unreadable bodies get the generic
// reason, an error envelope's message is used, and "  ab/c  " is trimmed, escaped as %2F in the
// path and shown unescaped.
INSTANTIATE_TEST_SUITE_P(
    Replies, PromoBinding,
    ::testing::Values(PromoCase{"bound_shows_the_sites_code", "start", "/api/promo/start/use", 200,
                                R"({"status":"bound","code":"START"})", promo_bound("START")},
                      PromoCase{"already_without_code_shows_the_typed_one", "start", "/api/promo/start/use",
                                200, R"({"status":"already","code":5})", promo_bound("start")},
                      PromoCase{"replaced", "start", "/api/promo/start/use", 201, R"({"status":"replaced"})",
                                promo_bound("start")},
                      PromoCase{"conflict_names_the_authors_code", "start", "/api/promo/start/use", 200,
                                R"({"status":"conflict","authorCode":{"authorCode":"OLD1"}})",
                                promo_failed("start", "к аккаунту уже привязан код OLD1")},
                      PromoCase{"conflict_with_a_text_author_code", "start", "/api/promo/start/use", 200,
                                R"({"status":"conflict","authorCode":"OLD1"})",
                                promo_failed("start", "к аккаунту уже привязан код другой код")},
                      PromoCase{"unknown_status", "start", "/api/promo/start/use", 200,
                                R"({"status":"later"})", promo_failed("start", "сайт не принял код")},
                      PromoCase{"unreadable_success", "start", "/api/promo/start/use", 200, "<html>",
                                promo_failed("start", "сайт не принял код")},
                      PromoCase{"refused_with_envelope", "start", "/api/promo/start/use", 404,
                                R"({"error":{"message":"Код не найден"}})",
                                promo_failed("start", "Код не найден")},
                      PromoCase{"refused_without_envelope", "start", "/api/promo/start/use", 500, "oops",
                                promo_failed("start", "сайт не принял код")},
                      PromoCase{"slash_is_escaped_in_the_path_and_shown_as_typed", "  ab/c  ",
                                "/api/promo/ab%2Fc/use", 200, R"({"status":"nope"})",
                                promo_failed("ab/c", "сайт не принял код")}),
    [](const auto& info) { return info.param.name; });

TEST(PromoBinding, ATransportFailureIsTheReason) {
  // Calls bind_promo directly, without the dispatcher; the transport message becomes the reason,
  // wrapped by the usual prefix and tail.
  const auto outcome = account::bind_promo(refused_url(""), "kavesk.sid=abc", "CODE");
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.text,
              StartsWith("Промокод CODE не привязался: сайт недоступен: error sending request for url"));
  EXPECT_THAT(outcome.text, ::testing::EndsWith(PROMO_FAIL_TAIL));
}

TEST(PromoBinding, AnUnparsableBaseIsTheReason) {
  // An empty base cannot be turned into a request address; only the prefix is checked, because the
  // reason text comes from the parser.
  const auto outcome = account::bind_promo("", "kavesk.sid=abc", "CODE");
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.text, StartsWith("Промокод CODE не привязался: "));
}

// --- the cookie rule on its own

struct CookieCase {
  // values are the Set-Cookie header values in arrival order; cookie is the expected name=value,
  // or none.
  std::string name;
  std::vector<std::string> values;
  std::optional<std::string> cookie;
  friend void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }
};

class SiteCookie : public ::testing::TestWithParam<CookieCase> {};

TEST_P(SiteCookie, IsFoundByTheRule) {
  // site_cookie_from picks the first value whose own name, before any semicolon, is exactly
  // kavesk.sid, skips values with non-ASCII or control bytes, and drops attributes and surrounding
  // spaces or tabs.
  EXPECT_EQ(account::site_cookie_from(GetParam().values), GetParam().cookie);
}

// An invalid value is skipped rather than ending the search. Tabs count as trimmable whitespace,
// an empty value is accepted, matching is case-sensitive, a name after a semicolon is an
// attribute, and an empty list gives none.
INSTANTIATE_TEST_SUITE_P(
    Values, SiteCookie,
    ::testing::Values(
        CookieCase{"non_ascii_value_skipped_then_leading_space_trimmed",
                   {"kavesk.sid=\xC3\xA9", " kavesk.sid=good; Path=/; Secure"},
                   "kavesk.sid=good"},
        CookieCase{"control_byte_skips_the_value", {"kavesk.sid=a\x01", "kavesk.sid=b"}, "kavesk.sid=b"},
        CookieCase{"tab_is_allowed_and_trimmed", {"\tkavesk.sid=t\t; Path=/"}, "kavesk.sid=t"},
        CookieCase{"empty_value_is_accepted", {"kavesk.sid=; Path=/"}, "kavesk.sid="},
        CookieCase{"the_first_match_wins", {"kavesk.sid=1", "kavesk.sid=2"}, "kavesk.sid=1"},
        CookieCase{"name_is_case_sensitive", {"KAVESK.SID=1"}, std::nullopt},
        CookieCase{"name_after_a_semicolon_does_not_count", {"a=1; kavesk.sid=2"}, std::nullopt},
        CookieCase{"none", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavesk::test
