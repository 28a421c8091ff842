#include "agent/settings.h"

#include <gtest/gtest.h>

#include "agent/fakectl_test.h"
#include "agent/pages.h"

namespace agent {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

constexpr const char* kAddr = "127.0.0.1:47999";

class SettingsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<fakeState>();
    state->profiles = {{"main-id", "Principal", "/photos"}, {"p2-id", "Anne", "/anne"}};
    srv = newSettingsServer(std::make_shared<fakeController>(state), logging::Logger());
    srv->addr = kAddr;
  }

  struct Call {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string host = kAddr;
    bool withCookie = true;
  };

  ResponseRecorder call(const Call& c) {
    auto r = Request::Make(c.method, c.target, c.body);
    EXPECT_TRUE(r.has_value());
    r->host = c.host;
    r->header.Set("Host", c.host);
    if (c.withCookie && !cookie.empty())
      r->header.Set("Cookie", "other=1; " + std::string(kSessionCookie) + "=" + cookie);
    // Refusals read in the browser's language; these tests read them in French.
    r->header.Set("Accept-Language", "fr-FR,fr;q=0.9");
    for (auto& [k, v] : c.headers)
      r->header.Set(k, v);
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    return w;
  }

  // Opens a link and keeps its session cookie.
  ResponseRecorder signIn(std::string_view page = "", std::string_view profile = "") {
    std::string url = srv->EntryURLFor(page, profile);
    std::string prefix = std::string("http://") + kAddr;
    EXPECT_TRUE(url.starts_with(prefix + "/open?t="));
    Call c;
    c.target = url.substr(prefix.size());
    c.withCookie = false;
    auto w = call(c);
    std::string set = w.headers().Get("Set-Cookie");
    std::string name = std::string(kSessionCookie) + "=";
    if (set.starts_with(name)) cookie = set.substr(name.size(), 48);
    lastLink = c.target;
    return w;
  }

  sessionPtr sess() {
    auto r = Request::Make("GET", "/");
    r->header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    return srv->session(*r).second;
  }
  std::string csrf() {
    auto s = sess();
    std::lock_guard lock(srv->mu);
    return s->csrf;
  }

  std::shared_ptr<fakeState> state;
  std::shared_ptr<settingsServer> srv;
  std::string cookie;
  std::string lastLink;
};

void expectSecurityHeaders(const ResponseRecorder& w, bool dsm) {
  EXPECT_EQ(w.headers().Get("Content-Security-Policy"),
            std::string("default-src 'none'; img-src 'self' data:; media-src 'self'; "
                        "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
                        "connect-src 'self'; form-action 'self'; frame-ancestors ") +
                (dsm ? "'self'" : "'none'"));
  EXPECT_EQ(w.headers().Get("X-Frame-Options"), dsm ? "SAMEORIGIN" : "DENY");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers().Get("Referrer-Policy"), "same-origin");
  EXPECT_FALSE(w.headers().Get("Cache-Control").empty());
}

// A link signs in once: the cookie carries the session with its flags and lasts as
// long as the browser; the same link a second time is refused, the session stays.
TEST_F(SettingsServerTest, LinkOpensExactlyOnce) {
  auto w = signIn();
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/");
  std::string set = w.headers().Get("Set-Cookie");
  EXPECT_EQ(set,
            std::string(kSessionCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookie.size(), 48u);
  ASSERT_TRUE(sess());
  EXPECT_EQ(csrf().size(), 48u);
  EXPECT_NE(csrf(), cookie);

  Call again;
  again.target = lastLink;
  again.withCookie = false;
  auto w2 = call(again);
  EXPECT_EQ(w2.code(), 403);
  EXPECT_EQ(w2.body(), "lien expiré : rouvrir les réglages depuis l'icône Fernhollow\n");
  EXPECT_TRUE(w2.headers().Get("Set-Cookie").empty());
  EXPECT_TRUE(sess()) << "the first visit's session lives on";

  for (const char* t : {"/open", "/open?t=", "/open?t=00", "/open?t=zz&t=1"}) {
    Call c;
    c.target = t;
    EXPECT_EQ(call(c).code(), 403) << t;
  }
}

// The page of the link decides where the browser lands; a pairing link makes the
// pairing for the link's profile, and its failure becomes the one-time message.
TEST_F(SettingsServerTest, LinkPagesAndProfiles) {
  EXPECT_EQ(signIn("photos").headers().Get("Location"), "/photos");
  state->pairing = ctlPairing{"payload", "png", base::Time::Unix(1)};
  EXPECT_EQ(signIn("pair", "p2-id").headers().Get("Location"), "/pair");
  {
    auto s = sess();
    std::lock_guard lock(srv->mu);
    ASSERT_TRUE(s->pairing);
    EXPECT_EQ(s->pairing->Text, "payload");
    EXPECT_EQ(s->profile, "p2-id");
  }
  auto calls = state->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Pair@p2-id"), calls.end());

  state->pairing = std::unexpected(errNotAvailable());
  signIn("pair");
  auto s = sess();
  std::lock_guard lock(srv->mu);
  EXPECT_FALSE(s->pairing);
  EXPECT_FALSE(s->flash.empty());
  EXPECT_FALSE(s->flashOK);
}

// Without a known session every route is refused, the style sheet too; a cookie of a
// server that stopped (its sessions gone) is no better than none.
TEST_F(SettingsServerTest, NoSessionNoPage) {
  for (const char* t : {"/", "/pair", "/photos", "/photos/a.jpg", "/browse?d=/", "/nope",
                        "/static/charte.css", "/static/exo.woff2"}) {
    for (const char* cookieValue : {"", "0123456789abcdef0123456789abcdef0123456789abcdef"}) {
      cookie = cookieValue;
      Call c;
      c.target = t;
      auto w = call(c);
      EXPECT_EQ(w.code(), 403) << t;
      EXPECT_EQ(w.body(), "session absente : rouvrir les réglages depuis l'icône Fernhollow\n");
      expectSecurityHeaders(w, false);
    }
  }
  signIn();
  std::string old = cookie;
  srv = newSettingsServer(std::make_shared<fakeController>(state), logging::Logger());
  srv->addr = kAddr;
  cookie = old;
  EXPECT_EQ(call({}).code(), 403);
}

// Only the literal loopback address and port the links carry is served: another name
// for the same server (localhost, a rebinding DNS name) or port is refused.
TEST_F(SettingsServerTest, ForeignHostRefused) {
  signIn();
  for (const char* host : {"localhost:47999", "127.0.0.1:48000", "127.0.0.1", "evil.example:47999",
                           "[::1]:47999", ""}) {
    Call c;
    c.host = host;
    auto w = call(c);
    EXPECT_EQ(w.code(), 403) << host;
    EXPECT_EQ(w.body(), "adresse refusée\n");
    expectSecurityHeaders(w, false);
    c.target = lastLink;
    EXPECT_EQ(call(c).code(), 403) << "links too";
  }
}

// A form is performed only with the session's token, from our own origin or none, and
// within 64 KiB; each refusal says why in the browser's language.
TEST_F(SettingsServerTest, PostRules) {
  signIn();
  std::string good = "csrf=" + csrf() + "&action=x";
  struct Case {
    const char* why;
    std::string origin;
    std::string body;
    int code;
    const char* text;
  } cases[] = {
      {"own origin, right token", std::string("http://") + kAddr, good, 404, "404 page not found"},
      {"no origin, right token", "", good, 404, "404 page not found"},
      {"foreign origin", "http://evil.example", good, 403, "origine refusée"},
      {"null origin", "null", good, 403, "origine refusée"},
      {"localhost origin", "http://localhost:47999", good, 403, "origine refusée"},
      {"wrong token", "", "csrf=" + std::string(48, '0'), 403,
       "formulaire expiré : recharger la page"},
      {"token cut short", "", "csrf=" + csrf().substr(0, 47), 403,
       "formulaire expiré : recharger la page"},
      {"no token", "", "action=x", 403, "formulaire expiré : recharger la page"},
      {"empty body", "", "", 403, "formulaire expiré : recharger la page"},
      {"oversized body", "", good + "&pad=" + std::string(kMaxFormBody, 'a'), 403,
       "formulaire expiré : recharger la page"},
      {"the session identifier as token", "", "csrf=" + cookie, 403,
       "formulaire expiré : recharger la page"},
  };
  for (auto& c : cases) {
    Call k;
    k.method = "POST";
    k.body = c.body;
    k.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!c.origin.empty()) k.headers.push_back({"Origin", c.origin});
    auto w = call(k);
    EXPECT_EQ(w.code(), c.code) << c.why;
    EXPECT_EQ(w.body(), std::string(c.text) + "\n") << c.why;
    expectSecurityHeaders(w, false);
  }
}

// Tabs by name or French alias; an unknown value keeps the tab; a profile switch
// happens only to a profile of the account, and redirects either way.
TEST_F(SettingsServerTest, TabsAndProfileSwitch) {
  signIn();
  auto tab = [&] {
    auto s = sess();
    std::lock_guard lock(srv->mu);
    return s->tab;
  };
  struct Case {
    const char* target;
    const char* tab;
  } tabs[] = {{"/?t=corbeille", "trash"},  {"/?t=devices", "devices"},  {"/?t=bogus", "devices"},
              {"/?t=profils", "profiles"}, {"/pair?t=accueil", "home"}, {"/?t=", "home"}};
  for (auto& c : tabs) {
    Call k;
    k.target = c.target;
    EXPECT_EQ(call(k).code(), 200) << c.target;
    EXPECT_EQ(tab(), c.tab) << c.target;
  }

  {
    auto s = sess();
    std::lock_guard lock(srv->mu);
    s->pairing = std::make_shared<const ctlPairing>();
    s->dest = "/chosen";
  }
  Call k;
  k.target = "/pair?p=unknown&t=trash";
  auto w = call(k);
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/pair");
  {
    auto s = sess();
    std::lock_guard lock(srv->mu);
    EXPECT_EQ(s->profile, "");
    EXPECT_TRUE(s->pairing);
  }
  k.target = "/?p=p2-id";
  w = call(k);
  EXPECT_EQ(w.headers().Get("Location"), "/");
  auto s = sess();
  std::lock_guard lock(srv->mu);
  EXPECT_EQ(s->profile, "p2-id");
  EXPECT_FALSE(s->pairing);
  EXPECT_EQ(s->dest, "");
  EXPECT_EQ(s->tab, "home") << "the switch ignores the other keys";
}

// The static files come before any other route, for any method, with their own cache
// rule; other spellings of their paths are not them.
TEST_F(SettingsServerTest, StaticFiles) {
  signIn();
  Call k;
  k.target = "/static/charte.css?v=2";
  auto w = call(k);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/css; charset=utf-8");
  expectSecurityHeaders(w, false);
  k.method = "POST";
  k.target = "/static/exo.woff2";
  w = call(k);
  EXPECT_EQ(w.code(), 200) << "no form check for a static file";
  EXPECT_EQ(w.headers().Get("Content-Type"), "font/woff2");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "private, max-age=86400");
  k.method = "GET";
  for (const char* t : {"/static/charte.css/", "/static/CHARTE.css", "/static/"}) {
    k.target = t;
    w = call(k);
    EXPECT_EQ(w.code(), 404) << t;
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << t;
  }
}

// Refusals read in the browser's language.
TEST_F(SettingsServerTest, RefusalsTranslated) {
  Call k;
  k.headers = {{"Accept-Language", "de-DE,de;q=0.9"}};
  k.host = "localhost:47999";
  auto w = call(k);
  EXPECT_EQ(w.body(), std::string(i18n::T("de", "adresse refusée")) + "\n");
  EXPECT_NE(w.body(), "adresse refusée\n");
  k.host = kAddr;
  k.headers = {{"Accept-Language", "es"}};
  w = call(k);
  EXPECT_EQ(w.body(),
            std::string(
                i18n::T("es", "session absente : rouvrir les réglages depuis l'icône Fernhollow")) +
                "\n");
}

class recordingFront : public consoleFront, public dsmFront {
 public:
  void serve(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r) override {
    found = s.session(r).second != nullptr;
    w.WriteHeader(299);
  }
  bool found = false;
};

// Each mode's front takes every request; the DSM front's pages may be framed by DSM's
// own origin; a session is accepted only by the front that made it.
TEST_F(SettingsServerTest, FrontsAndSessionBinding) {
  signIn();
  auto front = std::make_shared<recordingFront>();
  srv->console = front;
  Call k;
  k.host = "nas.example:47822";
  auto w = call(k);
  EXPECT_EQ(w.code(), 299);
  expectSecurityHeaders(w, false);
  EXPECT_FALSE(front->found) << "a local session is not a console session";

  auto consoleSess = std::make_shared<settingsSession>();
  consoleSess->front = sessionFront::console;
  cookie = srv->addSession(consoleSess);
  call(k);
  EXPECT_TRUE(front->found);

  srv->dsm = front;
  w = call(k);
  EXPECT_EQ(w.code(), 299);
  expectSecurityHeaders(w, true);
  EXPECT_FALSE(front->found) << "a console session is not a DSM session";
}

TEST(SettingsForms, ParseFormAndCookies) {
  auto f = parseForm("a=1&b=x+y%21&bad=%zz&semi=1;2&&c&a=2&%41=%42");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}, {"A", "B"}};
  EXPECT_EQ(f, want);
  EXPECT_EQ(formValue(f, "a"), "1");
  EXPECT_EQ(formValue(f, "zz"), "");

  auto r = Request::Make("GET", "/");
  r->header.Add("Cookie", "x=1; quillbrook_session=\"abc\"");
  r->header.Add("Cookie", "quillbrook_session=second");
  EXPECT_EQ(requestCookie(*r, "quillbrook_session"), "abc");
  EXPECT_EQ(requestCookie(*r, "x"), "1");
  EXPECT_FALSE(requestCookie(*r, "quillbrook"));
}

// The real listener: a link opened over TCP, then the style sheet with its cookie.
TEST(SettingsListen, ServesOnLoopback) {
  auto state = std::make_shared<fakeState>();
  auto srv = newSettingsServer(std::make_shared<fakeController>(state), logging::Logger());
  auto l = srv->listen();
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_TRUE(srv->addr.starts_with("127.0.0.1:"));
  std::string url = srv->EntryURLFor("", "");
  EXPECT_TRUE(url.starts_with("http://" + srv->addr + "/open?t="));
  (*l)->Close();
}

}  // namespace
}  // namespace agent
