// The remote console's sign-in side over a real state folder: password sign-in and its
// cookie, the idle limit on an injected clock, sign-out, password changes ending other
// sessions, throttling, the first setup and the reset of a storage box, and the DSM
// hand-off ticket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "agent/consolefront.h"
#include "agent/consolepw.h"
#include "agent/dsmtickets.h"
#include "agent/fakectl_test.h"
#include "agent/logrecorder_test.h"
#include "agent/pages.h"
#include "agent/scopedenv_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"

namespace agent {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// The host includes a port; the expected origin is https followed by this host, as serve builds
// it.
constexpr const char* kHost = "console.test:47822";
constexpr const char* kOrigin = "https://console.test:47822";
// The text the sign-in page shows after a hand-off link failed.
constexpr std::string_view kExpiredText =
    "Ce lien a expiré ou a déjà servi : rouvrir Fernhollow depuis le menu principal de DSM.";

// A French text as the page writes it.
std::string html(std::string_view s) {
  // Only apostrophes are escaped, as &#39;: "d'essais" becomes "d&#39;essais"; every other
  // character stays.
  std::string out;
  for (char c : s)
    out += c == '\'' ? std::string("&#39;") : std::string(1, c);
  return out;
}

// A stored hash of 1000 rounds: checked as written, and quick.
std::string quickHash(std::string_view pw) {
  // The salt is fixed, so the same password always yields the same string; tests compare a
  // session's stored hash with quickHash of its password.
  std::string salt = "sel-de-test";
  auto key = pbkdf2SHA256(pw, salt, 1000, 32);
  // The fields, separated by $: scheme, round count, then salt and derived key in raw base64.
  return "pbkdf2-sha256$1000$" + base::Base64RawEncode(salt) + "$" + base::Base64RawEncode(*key);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.MkdirAll());
    // LoadOrCreate writes a fresh configuration; its agent_id is the main profile's id.
    auto cfg = config::LoadOrCreate(p.config);
    ASSERT_TRUE(cfg);
    mainID = cfg->agent_id;
    // The main photos folder that threeProfiles and the reset tests use.
    ASSERT_TRUE(base::MkdirAll(dir.Join("photos")));
    build();
  }

  void build() {
    // Each restart the server asks for is counted instead of performed.
    srv = newConsoleServer(p, rec.logger(), [this] { ++restarts; });
    // newConsoleServer always sets a remoteConsole as the console front, so the cast holds.
    front = static_cast<remoteConsole*>(srv->console.get());
    // The console reads the fixture's clock, and its setup hour counts from the clock's current
    // value.
    front->now = [this] { return clock; };
    front->started = clock;
    // The settings page is reduced to "page " followed by the page path, so a served settings page
    // reads "page /".
    auto page = parsePage(kSettingsPage, "page {{.Page}}");
    ASSERT_TRUE(page);
    srv->settingsPage = std::move(*page);
  }

  // Loads, changes and saves the configuration; a failure stops the calling test.
  void edit(const std::function<void(config::Config&)>& change) {
    auto c = config::Load(p.config);
    ASSERT_TRUE(c);
    change(*c);
    ASSERT_TRUE(config::Save(p.config, *c));
  }
  // Assumes the configuration loads.
  config::Config cfg() { return *config::Load(p.config); }

  // The main profile "Principal" and "Anne" with passwords, "Bob" without.
  void threeProfiles() {
    edit([&](config::Config& c) {
      // Only the main profile gets a photos folder.
      c.dest_dir = dir.Join("photos");
      c.main_console_hash = quickHash("principal-secret");
      auto anne = c.AddProfile("Anne", "", "");
      anne->console_hash = quickHash("anne-secret");
      ASSERT_TRUE(c.UpdateProfile(*anne));
      // AddProfile gives the new profile's id; Anne's hash is stored through UpdateProfile.
      annaID = anne->id;
      bobID = c.AddProfile("Bob", "", "")->id;
    });
  }

  struct Call {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The peer keeps its port; the throttling and the logs go by the host, as the tests with
    // several ports show.
    std::string peer = "192.168.1.20:50000";
    std::optional<std::string> cookie;  // none: the fixture's own
  };

  ResponseRecorder call(const Call& c) {
    auto r = Request::Make(c.method, c.target, c.body);
    EXPECT_TRUE(r.has_value());
    // serve builds the expected origin from r.host, so it is set as well as the Host header.
    r->host = kHost;
    r->header.Set("Host", kHost);
    r->remote_addr = c.peer;
    // A French Accept-Language makes every page text come out in French, as the tests search for
    // it.
    r->header.Set("Accept-Language", "fr-FR,fr;q=0.9");
    std::string ck = c.cookie ? *c.cookie : cookie;
    // An empty cookie sends no Cookie header at all.
    if (!ck.empty()) r->header.Set("Cookie", std::string(kSessionCookie) + "=" + ck);
    if (c.method == "POST") r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    for (auto& [k, v] : c.headers)
      r->header.Set(k, v);
    ResponseRecorder w;
    // The call goes through the whole server, session checks included.
    srv->ServeHTTP(w, *r);
    return w;
  }
  ResponseRecorder get(std::string target, std::optional<std::string> ck = std::nullopt) {
    Call c;
    c.target = std::move(target);
    c.cookie = std::move(ck);
    return call(c);
  }
  // POSTs carry no session cookie: the sign-in, setup and reset forms are sent signed out.
  ResponseRecorder post(std::string target, std::string body, std::string peer = "192.168.1.20:1",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    Call c;
    c.method = "POST";
    c.target = std::move(target);
    c.body = std::move(body);
    c.peer = std::move(peer);
    c.headers = std::move(headers);
    c.cookie = "";
    return call(c);
  }

  // Signs in and returns the session cookie's value ("" when refused).
  std::string signIn(const std::string& profile, const std::string& pw,
                     std::string peer = "192.168.1.20:1") {
    // Profile and password go unencoded into the form, so they must not hold & or =.
    auto w = post("/login", "profile=" + profile + "&password=" + pw, std::move(peer));
    std::string set = w.headers().Get("Set-Cookie");
    std::string name = std::string(kSessionCookie) + "=";
    // Anything but a 303 with the session cookie counts as refused.
    if (w.code() != 303 || !set.starts_with(name)) return "";
    // The cookie value is taken as its first 48 characters after the name.
    return set.substr(name.size(), 48);
  }
  sessionPtr sessionOf(const std::string& ck) {
    // Looks the session up directly, without serve: no validity check, no seen update and no
    // removal.
    auto r = Request::Make("GET", "/");
    r->header.Set("Cookie", std::string(kSessionCookie) + "=" + ck);
    return srv->session(*r).second;
  }

  base::TempDir dir;
  // The state folder sits under the temporary folder, so each test starts from nothing.
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  testing::recorder rec;
  std::atomic<int> restarts{0};
  // A fixed instant; tests move it with Add.
  base::Time clock = base::Time::Unix(1750000000);
  std::shared_ptr<settingsServer> srv;
  remoteConsole* front = nullptr;
  std::string mainID, annaID, bobID, cookie;
  // Both box variables are cleared for each test, so a test runs as on a computer unless it sets
  // one.
  ScopedEnv docker{"QUILLBROOK_DOCKER", std::nullopt};
  ScopedEnv qnap{"QUILLBROOK_QNAP", std::nullopt};
};

TEST_F(ConsoleTest, PasswordSignInAndItsCookie) {
  threeProfiles();
  auto page = get("/login");
  EXPECT_EQ(page.code(), 200);
  EXPECT_EQ(page.headers().Get("X-Frame-Options"), "DENY");
  // The profiles with a password, main first; Bob has none.
  size_t main = page.body().find(">Principal</option>"), anne = page.body().find(">Anne</option>");
  EXPECT_NE(main, std::string::npos) << page.body();
  EXPECT_NE(anne, std::string::npos);
  EXPECT_LT(main, anne);
  EXPECT_EQ(page.body().find("Bob"), std::string::npos);

  // Anne's id with the main profile's password: refused with 401 and no cookie.
  auto wrong = post("/login", "profile=" + annaID + "&password=principal-secret");
  EXPECT_EQ(wrong.code(), 401);
  EXPECT_NE(wrong.body().find("Mot de passe incorrect."), std::string::npos);
  EXPECT_TRUE(wrong.headers().Get("Set-Cookie").empty());
  // Bob has no password, so even an empty one is refused.
  EXPECT_EQ(post("/login", "profile=" + bobID + "&password=").code(), 401);
  auto refused = rec.with("console à distance : mot de passe refusé");
  // Both refusals are logged, with the address without its port.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(testing::recorder::attr(refused[0], "adresse"), "192.168.1.20");

  auto ok = post("/login", "profile=" + annaID + "&password=anne-secret");
  EXPECT_EQ(ok.code(), 303);
  EXPECT_EQ(ok.headers().Get("Location"), "/");
  std::string set = ok.headers().Get("Set-Cookie");
  cookie = set.substr(std::string(kSessionCookie).size() + 1, 48);
  // A password sign-in's cookie is SameSite=Strict, unlike the Lax one of the DSM hand-off.
  EXPECT_EQ(set, std::string(kSessionCookie) + "=" + cookie +
                     "; Path=/; HttpOnly; Secure; SameSite=Strict");
  auto signedIn = rec.with("console à distance : connexion");
  ASSERT_EQ(signedIn.size(), 1u);
  EXPECT_EQ(testing::recorder::attr(signedIn[0], "profil"), "Anne");

  auto sess = sessionOf(cookie);
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->profile, annaID);
  // The session keeps the hash it signed in with; valid() compares it with the profile's current
  // one.
  EXPECT_EQ(sess->remote, quickHash("anne-secret"));
  EXPECT_EQ(sess->csrf.size(), 48u);
  // Password sessions are given a consoleController.
  EXPECT_TRUE(std::dynamic_pointer_cast<consoleController>(sess->owner));
  EXPECT_EQ(get("/").body(), "page /");

  // Without a session every page leads to the sign-in; the static files need none.
  auto none = get("/", "");
  EXPECT_EQ(none.code(), 303);
  EXPECT_EQ(none.headers().Get("Location"), "/login");
  // An unknown cookie is treated as no session.
  EXPECT_EQ(get("/pair", "0123").headers().Get("Location"), "/login");
  EXPECT_EQ(get("/static/charte.css", "").code(), 200);
  // Not on DSM, "/dsm-open" is a page like any other.
  EXPECT_EQ(get("/dsm-open?t=x", "").headers().Get("Location"), "/login");
}

TEST_F(ConsoleTest, SignInFormEdgeCases) {
  edit([&](config::Config& c) { c.main_console_hash = quickHash("principal-secret"); });
  struct tc {
    std::string what, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
  } cases[] = {
      // With one profile listed the form's choice does not matter.
      {"any profile value", "profile=nonsense&password=principal-secret", {}, 303},
      {"same origin", "password=principal-secret", {{"Origin", kOrigin}}, 303},
      {"foreign origin", "password=principal-secret", {{"Origin", "https://evil.test"}}, 403},
      {"null origin", "password=principal-secret", {{"Origin", "null"}}, 403},
      // Past 16 KiB the form reads as empty: a wrong password.
      {"oversized body", "password=principal-secret&x=" + std::string(17 << 10, 'a'), {}, 401},
  };
  for (auto& c : cases) {
    // All cases share one address; only the oversized body counts as a failure, far below the
    // per-address limit.
    auto w = post("/login", c.body, "192.168.1.30:1", c.headers);
    EXPECT_EQ(w.code(), c.code) << c.what;
    if (c.code == 403) {
      EXPECT_NE(w.body().find("origine refusée"), std::string::npos) << c.what;
    }
  }
  // The refused origins were not counted as failures.
  EXPECT_EQ(rec.count("console à distance : mot de passe refusé"), 1u);
}

TEST_F(ConsoleTest, IdleLimitSlidesWithUse) {
  threeProfiles();
  cookie = signIn(mainID, "principal-secret");
  ASSERT_FALSE(cookie.empty());
  // Eleven hours idle: still valid, and seen moves to this instant.
  clock = clock.Add(11h);
  EXPECT_EQ(get("/").code(), 200);
  clock = clock.Add(12h);  // exactly 12 hours since the last request
  EXPECT_EQ(get("/").code(), 200);
  // Twelve hours and a second past the last request: over.
  clock = clock.Add(12h + 1s);
  auto w = get("/");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/login");
  EXPECT_FALSE(sessionOf(cookie)) << "an expired session is removed";
}

TEST_F(ConsoleTest, PasswordChangeEndsOtherSessionsButTheRefreshedOne) {
  threeProfiles();
  // Two sessions of Anne and one of the main profile.
  std::string a = signIn(annaID, "anne-secret"), b = signIn(annaID, "anne-secret");
  std::string m = signIn(mainID, "principal-secret");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Session a changes Anne's password (as the settings action does), then is re-bound.
  localController(p, true, nullptr, annaID).SetConsolePassword("anne-nouveau");
  // Only a is re-bound to Anne's new hash; b still holds the old one.
  front->refresh(*srv, sessionOf(a));
  EXPECT_EQ(get("/", a).code(), 200);
  // b's hash no longer matches, so it is sent to the sign-in and removed.
  EXPECT_EQ(get("/", b).headers().Get("Location"), "/login");
  EXPECT_FALSE(sessionOf(b));
  EXPECT_EQ(get("/", m).code(), 200) << "another profile's session stays";
  // Clearing the password from session a ends a too.
  localController(p, true, nullptr, annaID).SetConsolePassword("");
  // With the password cleared the refreshed session holds neither a hash nor an account, which
  // valid() refuses.
  front->refresh(*srv, sessionOf(a));
  EXPECT_EQ(get("/", a).headers().Get("Location"), "/login");
  // An unreadable configuration refuses password sessions.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(p.config, "agent.json"), "{"));
  EXPECT_EQ(get("/", m).headers().Get("Location"), "/login");
}

TEST_F(ConsoleTest, SignOut) {
  threeProfiles();
  cookie = signIn(mainID, "principal-secret");
  // The token is read from the session directly.
  std::string csrf = sessionOf(cookie)->csrf;
  auto logout = [&](std::string body, std::vector<std::pair<std::string, std::string>> h) {
    Call c;
    c.method = "POST";
    c.target = "/logout";
    c.body = std::move(body);
    c.headers = std::move(h);
    return call(c);
  };
  // A foreign Origin is refused before the token is looked at; the session stays.
  auto foreign = logout("csrf=" + csrf, {{"Origin", "https://evil.test"}});
  EXPECT_EQ(foreign.code(), 403);
  EXPECT_TRUE(sessionOf(cookie));
  // A wrong token keeps the session but still answers with the redirect.
  auto badToken = logout("csrf=" + std::string(48, '0'), {});
  EXPECT_EQ(badToken.code(), 303);
  EXPECT_EQ(badToken.headers().Get("Location"), "/login");
  EXPECT_TRUE(sessionOf(cookie));
  // A matching origin and token end the session.
  auto out = logout("csrf=" + csrf, {{"Origin", kOrigin}});
  EXPECT_EQ(out.code(), 303);
  EXPECT_EQ(out.headers().Get("Location"), "/login");
  EXPECT_FALSE(sessionOf(cookie));
  EXPECT_EQ(get("/").headers().Get("Location"), "/login");
}

TEST_F(ConsoleTest, ThrottlePerAddressAndOverall) {
  threeProfiles();
  // Five failures from one address, each a 401.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post("/login", "profile=" + mainID + "&password=non", "10.0.0.5:1").code(), 401);
  // The sixth attempt is refused without looking at the password, and not counted.
  auto sixth = post("/login", "profile=" + mainID + "&password=principal-secret", "10.0.0.5:2");
  EXPECT_EQ(sixth.code(), 429);
  EXPECT_NE(sixth.body().find(html("Trop d'essais : réessayer dans quelques minutes.")),
            std::string::npos);
  EXPECT_TRUE(sixth.headers().Get("Set-Cookie").empty());
  EXPECT_EQ(rec.count("console à distance : mot de passe refusé"), 5u);
  // The limit is per address: another host signs in at once.
  EXPECT_FALSE(signIn(mainID, "principal-secret", "10.0.0.6:1").empty()) << "other address";
  clock = clock.Add(5min);  // the failures are exactly five minutes old: still counted
  EXPECT_EQ(post("/login", "profile=" + mainID + "&password=x", "10.0.0.5:3").code(), 429);
  clock = clock.Add(1s);
  // One second later the failures have left the window and the right password works.
  EXPECT_FALSE(signIn(mainID, "principal-secret", "10.0.0.5:4").empty());

  // Thirty failures from anywhere refuse every address, for one window; then every
  // address is counted afresh.
  for (int i = 0; i < 30; ++i)
    front->failed("10.1.0." + std::to_string(i));
  // Thirty failures recorded straight through failed(), each from its own address, refuse an
  // address never seen.
  EXPECT_TRUE(front->tooMany("10.2.0.1"));
  clock = clock.Add(4min);
  EXPECT_TRUE(front->tooMany("10.2.0.1"));
  // Five minutes after the thirtieth failure the overall refusal has passed.
  clock = clock.Add(1min);
  EXPECT_FALSE(front->tooMany("10.2.0.1"));
  // Twenty-nine new failures stay under the overall limit: the thirty older ones are no longer
  // counted.
  for (int i = 0; i < 29; ++i)
    front->failed("10.3.0." + std::to_string(i));
  EXPECT_FALSE(front->tooMany("10.2.0.1"));

  // A clock set back does not keep the failures recorded before it counting.
  for (int i = 0; i < 5; ++i)
    front->failed("10.4.0.1");
  EXPECT_TRUE(front->tooMany("10.4.0.1"));
  // With the clock 24 hours back, failures stamped in its future no longer count.
  clock = clock.Add(-24h);
  EXPECT_FALSE(front->tooMany("10.4.0.1"));
}

TEST_F(ConsoleTest, FirstSetupOnAHeadlessBox) {
  // On a computer with no password anywhere: how to enable the access.
  EXPECT_NE(
      get("/login").body().find(html("L'accès depuis une autre machine n'est pas encore activé.")),
      std::string::npos);
  // On a box without any password the page becomes the setup form, with a name and a repeated
  // password.
  ScopedEnv onBox("QUILLBROOK_DOCKER", "1");
  auto form = get("/login");
  EXPECT_NE(form.body().find("name=\"name\""), std::string::npos) << form.body();
  EXPECT_NE(form.body().find("name=\"password2\""), std::string::npos);

  struct tc {
    std::string what, body, want;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
  } bad[] = {
      {"blank name",
       "name=+++&password=famille-secret&password2=famille-secret",
       "donner un nom au profil",
       {},
       400},
      {"differing",
       "name=Famille&password=famille-secret&password2=famille-secreT",
       "les deux mots de passe diffèrent",
       {},
       400},
      {"too short",
       "name=Famille&password=1234567&password2=1234567",
       "mot de passe trop court : au moins 8 caractères",
       {},
       400},
      // An empty pair would clear the password rather than set one.
      {"empty pair",
       "name=Famille&password=&password2=",
       "mot de passe trop court : au moins 8 caractères",
       {},
       400},
      {"foreign origin",
       "name=Famille&password=famille-secret&password2=famille-secret",
       "origine refusée",
       {{"Origin", "https://evil.test"}},
       403},
  };
  // Every refused form leaves no main hash and no restart behind.
  for (auto& c : bad) {
    auto w = post("/login", c.body, "192.168.1.20:1", c.headers);
    EXPECT_EQ(w.code(), c.code) << c.what;
    EXPECT_NE(w.body().find(c.want), std::string::npos) << c.what << ": " << w.body();
    EXPECT_EQ(w.body().find("Profil créé"), std::string::npos) << c.what;
    EXPECT_TRUE(cfg().main_console_hash.empty()) << c.what;
  }
  EXPECT_EQ(restarts, 0);

  // Spaces around the name (each + in the form) are trimmed: the profile is named Famille.
  auto done = post("/login", "name=+Famille+&password=famille-secret&password2=famille-secret");
  EXPECT_EQ(done.code(), 200);
  EXPECT_NE(done.body().find("Profil créé. Fernhollow redémarre"), std::string::npos);
  // A successful setup asks for one restart and answers with a page, not a redirect.
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(checkConsolePassword(cfg().main_console_hash, "famille-secret"));
  EXPECT_EQ(cfg().Main().name, "Famille");
  EXPECT_EQ(rec.count("console à distance : premier profil créé"), 1u);
  // A second setup that passed the page's check meanwhile replaces nothing.
  auto second = front->qnapSetup("Autre", "autre-secret", "autre-secret");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "le premier profil est déjà créé : se connecter avec son mot de passe");
  EXPECT_TRUE(checkConsolePassword(cfg().main_console_hash, "famille-secret"));
  EXPECT_EQ(restarts, 1);
  // With a password stored the setup is over: the sign-in takes its place.
  auto after = get("/login");
  EXPECT_EQ(after.body().find("name=\"password2\""), std::string::npos);
  EXPECT_NE(after.body().find("Profil : Famille"), std::string::npos);
  // With a single profile listed, an empty profile value signs in.
  EXPECT_FALSE(signIn("", "famille-secret").empty());
}

TEST_F(ConsoleTest, FirstSetupOpensForOneHour) {
  ScopedEnv onBox("QUILLBROOK_QNAP", "1");
  // Exactly one hour after the console started the setup is still open.
  clock = clock.Add(1h);
  EXPECT_NE(get("/login").body().find("name=\"password2\""), std::string::npos);
  // One second later it is closed and the page shows the not-configured text instead.
  clock = clock.Add(1s);
  auto closed = get("/login");
  EXPECT_NE(closed.body().find(html("Fernhollow n'est pas encore configuré sur cet appareil.")),
            std::string::npos);
  EXPECT_NE(closed.body().find("App Center"), std::string::npos);
  // A setup posted after the hour is not performed.
  auto late = post("/login", "name=Famille&password=famille-secret&password2=famille-secret");
  EXPECT_TRUE(cfg().main_console_hash.empty()) << "a late setup is not performed";
  EXPECT_EQ(late.body().find("Profil créé"), std::string::npos);
}

TEST_F(ConsoleTest, ResetMarkerWindow) {
  ScopedEnv onBox("QUILLBROOK_DOCKER", "1");
  edit([&](config::Config& c) { c.dest_dir = dir.Join("photos"); });
  // The marker is the kResetMarker name inside the main photos folder.
  std::string marker = dir.Join("photos/quillbrook-reset");
  struct tc {
    base::Duration age;  // now minus the marker's modification time
    bool counts;
  } cases[] = {{0s, true},    {59min, true},  {61min, false},
               {-4min, true}, {-6min, false}, {3599s, true}};
  // Ages traced: up to 59 minutes and 3599 seconds count, 61 minutes do not; a marker up to 4
  // minutes in the future counts, 6 minutes does not.
  for (auto& c : cases) {
    ASSERT_TRUE(base::MkdirAll(marker));
    time_t t = clock.Add(-c.age).Unix();
    // SetFileTimes takes nanoseconds, hence the factor.
    ASSERT_TRUE(base::SetFileTimes(marker, t * 1000000000LL, t * 1000000000LL));
    EXPECT_EQ(front->resetReady(cfg()), c.counts)
        << std::chrono::duration_cast<std::chrono::seconds>(c.age).count();
  }
  ASSERT_TRUE(base::RemoveAll(marker));
  EXPECT_FALSE(front->resetReady(cfg()));
  // A plain file of that name counts as well.
  ASSERT_TRUE(base::WriteFile(marker, ""));
  time_t t = clock.Unix();
  ASSERT_TRUE(base::SetFileTimes(marker, t * 1000000000LL, t * 1000000000LL));
  EXPECT_TRUE(front->resetReady(cfg()));
  ScopedEnv desk("QUILLBROOK_DOCKER", std::nullopt);
  EXPECT_FALSE(front->resetReady(cfg())) << "no reset on a computer";
}

TEST_F(ConsoleTest, ResetOfAForgottenPassword) {
  threeProfiles();
  // A session opened before the reset, to check that it ends afterwards.
  std::string before = signIn(mainID, "principal-secret");
  // Not offered on a computer.
  EXPECT_EQ(get("/login?forgot=1").body().find("quillbrook-reset"), std::string::npos);

  ScopedEnv onBox("QUILLBROOK_QNAP", "1");
  auto steps = get("/login?forgot=1");
  // On a box the forgotten-password page shows the main photos folder, where the marker goes, and
  // no form yet.
  EXPECT_NE(steps.body().find(dir.Join("photos")), std::string::npos) << steps.body();
  EXPECT_EQ(steps.body().find("name=\"password2\""), std::string::npos);
  // Without a marker the reset is refused with 400.
  auto early = post("/login", "reset=1&password=nouveau-secret&password2=nouveau-secret");
  EXPECT_EQ(early.code(), 400);
  EXPECT_NE(early.body().find(html("créer d'abord le dossier quillbrook-reset")),
            std::string::npos);

  std::string marker = dir.Join("photos/quillbrook-reset");
  // A marker folder with content, dated now, opens the reset form.
  ASSERT_TRUE(base::MkdirAll(marker + "/dedans"));
  time_t t = clock.Unix();
  ASSERT_TRUE(base::SetFileTimes(marker, t * 1000000000LL, t * 1000000000LL));
  EXPECT_NE(get("/login?forgot=1").body().find("name=\"password2\""), std::string::npos);
  // A mismatch and an empty pair both fail and keep the old password.
  for (std::string body :
       {"reset=1&password=nouveau-secret&password2=autre-secret", "reset=1&password=&password2="}) {
    auto w = post("/login", body);
    EXPECT_EQ(w.code(), 400) << body;
    EXPECT_EQ(w.body().find("Mot de passe changé"), std::string::npos) << body;
    EXPECT_TRUE(checkConsolePassword(cfg().main_console_hash, "principal-secret")) << body;
  }
  auto done = post("/login", "reset=1&password=nouveau-secret&password2=nouveau-secret");
  EXPECT_EQ(done.code(), 200);
  EXPECT_NE(done.body().find("Mot de passe changé : se connecter avec le nouveau mot de passe."),
            std::string::npos);
  // The marker is removed, content included, once the reset succeeds.
  EXPECT_FALSE(base::Exists(marker));
  // A reset needs no restart, unlike the first setup.
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(rec.count("console à distance : mot de passe remis à zéro (dossier quillbrook-reset)"),
            1u);
  // The old password no longer signs in; the new one does.
  EXPECT_TRUE(signIn(mainID, "principal-secret").empty());
  EXPECT_FALSE(signIn(mainID, "nouveau-secret").empty());
  EXPECT_EQ(get("/", before).headers().Get("Location"), "/login") << "old sessions end";
}

TEST_F(ConsoleTest, DSMHandOff) {
  auto state = std::make_shared<fakeState>();
  std::vector<std::pair<std::string, bool>> made;
  // The DSM controller factory records each account and the rights it is asked for.
  srv->dsmCtl = [&](std::string_view account, bool admin) -> controllerPtr {
    made.emplace_back(std::string(account), admin);
    return std::make_shared<fakeController>(state, std::string(account));
  };
  bool isAdmin = true;
  // dsmAdmin answers from isAdmin, which the test flips later.
  front->dsmAdmin = [&](std::string_view) { return isAdmin; };

  // A ticket for anne.b with administrator rights, issued now.
  std::string t = dsmTickets().issue("anne.b", true, clock);
  // No cookie is sent: the hand-off creates the session.
  auto w = get("/dsm-open?t=" + t, "");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/");
  std::string set = w.headers().Get("Set-Cookie");
  cookie = set.substr(std::string(kSessionCookie).size() + 1, 48);
  EXPECT_EQ(
      set, std::string(kSessionCookie) + "=" + cookie + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], std::make_pair(std::string("anne.b"), true));
  auto opened = rec.with("console à distance : ouverte depuis DSM");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(testing::recorder::attr(opened[0], "compte"), "anne.b");
  // A request with unchanged rights reuses the controller: no second factory call.
  EXPECT_EQ(get("/").code(), 200);
  EXPECT_EQ(made.size(), 1u) << "rights unchanged, controller kept";

  // The account is no longer an administrator in DSM: its session loses the rights.
  isAdmin = false;
  // The next request sees the change and rebuilds the controller without rights.
  EXPECT_EQ(get("/").code(), 200);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1], std::make_pair(std::string("anne.b"), false));
  EXPECT_FALSE(sessionOf(cookie)->admin);

  // A ticket counts once, within its two minutes, for a valid account name.
  EXPECT_EQ(get("/dsm-open?t=" + t, "").headers().Get("Location"), "/login?expired=1");
  // Issued two minutes and a second ago: expired.
  std::string late = dsmTickets().issue("anne.b", false, clock.Add(-2min - 1s));
  EXPECT_EQ(get("/dsm-open?t=" + late, "").headers().Get("Location"), "/login?expired=1");
  // A slash makes the account name invalid.
  std::string bad = dsmTickets().issue("anne/b", false, clock);
  EXPECT_EQ(get("/dsm-open?t=" + bad, "").headers().Get("Location"), "/login?expired=1");
  // No ticket at all.
  EXPECT_EQ(get("/dsm-open", "").headers().Get("Location"), "/login?expired=1");

  // A profile made for the account on the way in is announced.
  front->dsmAutoProfile = [&](const controllerPtr&) -> controllerPtr {
    return std::make_shared<fakeController>(state, "profil-auto");
  };
  // A hand-off for bea now gets the auto profile's controller and the welcome flash.
  auto w2 = get("/dsm-open?t=" + dsmTickets().issue("bea", false, clock), "");
  std::string c2 =
      w2.headers().Get("Set-Cookie").substr(std::string(kSessionCookie).size() + 1, 48);
  auto s2 = sessionOf(c2);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->flashOK);
  EXPECT_EQ(s2->flash, "Votre profil Fernhollow est prêt : appairez maintenant votre appareil.");

  // The sign-in page on DSM with no password anywhere points to DSM, and says why a
  // hand-off failed.
  auto page = get("/login?expired=1", "");
  EXPECT_NE(page.body().find(kExpiredText), std::string::npos);
  EXPECT_NE(page.body().find("menu principal de DSM : les réglages"), std::string::npos);
}

TEST_F(ConsoleTest, ExpiredLinkTextInEveryStateShowingErrors) {
  ScopedEnv onBox("QUILLBROOK_DOCKER", "1");
  // The expired-link text shows in the setup form, the profile list and the forgotten-password
  // page alike.
  EXPECT_NE(get("/login?expired=1").body().find(kExpiredText), std::string::npos) << "setup";
  threeProfiles();
  EXPECT_NE(get("/login?expired=1").body().find(kExpiredText), std::string::npos) << "profiles";
  EXPECT_NE(get("/login?forgot=1&expired=1").body().find(kExpiredText), std::string::npos)
      << "forgotten password";
}

TEST_F(ConsoleTest, UnreadableConfiguration) {
  // A truncated JSON file makes the configuration unreadable.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(p.config, "agent.json"), "{"));
  auto w = get("/login");
  // The sign-in page answers 503 and logs the unreadable configuration once.
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), "Fernhollow n'est pas encore installé sur cet ordinateur\n");
  EXPECT_EQ(rec.count("console à distance : configuration illisible"), 1u);
}

}  // namespace
}  // namespace agent
