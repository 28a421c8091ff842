// The DSM front: its file, its refusals, the launcher page, the tickets of "/open", and
// its life in the agent (a fresh secret at each start).
#include "agent/dsmfront.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/dsm_test.h"
#include "agent/dsmtickets.h"
#include "agent/settings.h"
#include "base/file.h"
#include "base/format.h"
#include "httpclient/client.h"
#include "httpserver/server.h"

namespace agent {
namespace {

using testing::dsmAgent;
using testing::frontRunner;

// Keeps the permission and special bits. It gives 0 when stat fails, so a missing file never reads
// as 0600.
mode_t modeOf(const std::string& path) {
  auto st = base::Stat(path);
  return st ? (st->st_mode & 07777) : 0;
}

TEST(DSMFrontFileTest, CompactOwnerOnlyAndReplacedEveryTime) {
  base::TempDir d;
  const std::string file = d.Join("dsm-front.json");
  // Compact output, port before secret.
  EXPECT_EQ(encodeDSMFrontInfo({47821, "ab"}), R"({"port":47821,"secret":"ab"})");

  // A file left readable by everyone, and one that is a link to another file: the new
  // secret never lands in either.
  ASSERT_TRUE(base::WriteFile(file, "old", 0644));
  ASSERT_TRUE(base::Chmod(file, 0666));
  ASSERT_TRUE(writeDSMFrontInfo(d.path(), {1, "s1"}));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(*base::ReadFile(file), R"({"port":1,"secret":"s1"})");

  const std::string elsewhere = d.Join("elsewhere");
  ASSERT_TRUE(base::WriteFile(elsewhere, "keep", 0644));
  ASSERT_TRUE(base::Remove(file));
  // The file becomes a link to another file. The write must replace the link, not follow it, so
  // "elsewhere" keeps "keep".
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  ASSERT_TRUE(writeDSMFrontInfo(d.path(), {2, "s2"}));
  EXPECT_EQ(*base::ReadFile(elsewhere), "keep");
  EXPECT_EQ(modeOf(file), 0600u);
  auto back = readDSMFrontInfo(d.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 2);
  EXPECT_EQ(back->secret, "s2");
}

// The parts of a recorded answer that the checks compare; frame holds X-Frame-Options.
struct frontCall {
  int code = 0;
  std::string body, location, type, frame;
};

// One request through the settings server in DSM mode, as the CGI would send it.
frontCall call(settingsServer& s, std::string_view path,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  // The request is built in process, with no network, and carries the headers as the CGI would
  // send them.
  auto r = httpserver::Request::Make("GET", path);
  EXPECT_TRUE(r);
  for (const auto& [k, v] : headers)
    r->header.Set(k, v);
  httpserver::ResponseRecorder w;
  // It passes through the settings server, so that server's own headers, such as X-Frame-Options,
  // are part of the answer.
  s.ServeHTTP(w, *r);
  return {w.code(), w.body(), w.headers().Get("Location"), w.headers().Get("Content-Type"),
          w.headers().Get("X-Frame-Options")};
}

TEST(DSMFrontTest, RefusalsLauncherAndTickets) {
  // Forty-eight 'a's, so that "nearly" differs only in its last character.
  const std::string secret(48, 'a');
  auto s = newSettingsServer(nullptr, {});
  s->dsm = std::make_shared<dsmFrontServer>(secret, 47822);
  using H = std::vector<std::pair<std::string, std::string>>;
  const H good = {{"X-Quillbrook-Secret", secret},
                  {"X-Quillbrook-User", "alice"},
                  {"X-Quillbrook-Base", "/webman/3rdparty/QuillBrook/index.cgi/"},
                  {"X-Quillbrook-Origin", "https://192.168.1.20:5001"},
                  {"Accept-Language", "fr"}};
  // Returns the good headers without the given key, adding it back at the end with the new value
  // when one is given.
  auto with = [&](std::string_view key, std::optional<std::string> value) {
    H h;
    for (const auto& kv : good)
      if (kv.first != key) h.push_back(kv);
    if (value) h.emplace_back(std::string(key), *value);
    return h;
  };
  // Counted now to show below that no refusal issued a ticket.
  const size_t ticketsBefore = dsmTickets().size();
  std::string nearly = secret;
  nearly.back() = 'b';

  struct Case {
    std::string name, path;
    H headers;
    int code;
  };
  // A missing or wrong secret gives 403 even for static files and "/open". A bad account, base or
  // origin gives 400, as does an empty account, a slash in it, an escaped blank in the origin or a
  // missing origin. Any path other than "/open" gets the launcher.
  const Case cases[] = {
      {"no secret", "/", with("X-Quillbrook-Secret", std::nullopt), 403},
      {"no secret, style sheet", "/static/charte.css", with("X-Quillbrook-Secret", std::nullopt),
       403},
      {"no secret, open", "/open", with("X-Quillbrook-Secret", std::nullopt), 403},
      {"one character off", "/open", with("X-Quillbrook-Secret", nearly), 403},
      {"shorter", "/", with("X-Quillbrook-Secret", secret.substr(1)), 403},
      {"account of 65", "/", with("X-Quillbrook-User", std::string(65, 'a')), 400},
      {"empty account", "/", with("X-Quillbrook-User", ""), 400},
      {"account with a slash", "/", with("X-Quillbrook-User", "a/b"), 400},
      {"base without package", "/", with("X-Quillbrook-Base", "/webman/3rdparty"), 400},
      {"base without final slash", "/",
       with("X-Quillbrook-Base", "/webman/3rdparty/QuillBrook/index.cgi"), 400},
      {"base elsewhere", "/", with("X-Quillbrook-Base", "/elsewhere/index.cgi/"), 400},
      {"origin with @", "/", with("X-Quillbrook-Origin", "https://evil@192.168.1.20:5001"), 400},
      {"origin with a blank", "/", with("X-Quillbrook-Origin", "https://ev il:5001"), 400},
      {"origin with an escaped blank", "/", with("X-Quillbrook-Origin", "https://ev%20il:5001"),
       400},
      {"no origin", "/", with("X-Quillbrook-Origin", std::nullopt), 400},
      {"style sheet", "/static/charte.css", good, 200},
      {"launcher", "/", good, 200},
      {"any other path", "/anything", good, 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    frontCall got = call(*s, tc.path, tc.headers);
    EXPECT_EQ(got.code, tc.code) << got.body;
    EXPECT_EQ(got.frame, "SAMEORIGIN");  // every answer, refusals included
    if (tc.code == 403) {
      EXPECT_EQ(got.body, "accès refusé\n");
    }
    if (tc.code == 400) {
      EXPECT_EQ(got.body, "requête invalide\n");
    }
  }
  EXPECT_EQ(dsmTickets().size(), ticketsBefore);  // no refusal issued anything

  frontCall page = call(*s, "/", good);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"(<base href="/webman/3rdparty/QuillBrook/index.cgi/">)"),
            std::string::npos);
  // The page uses the origin's host with the console port given to the server, 47822, not the
  // origin's 5001.
  EXPECT_NE(page.body.find("https://192.168.1.20:47822/"), std::string::npos);
  EXPECT_NE(page.body.find(R"(href="open" target="_blank" rel="noopener")"), std::string::npos);
  EXPECT_NE(call(*s, "/", with("Accept-Language", "en")).body.find("lang=\"en\""),
            std::string::npos);

  // "/open": a ticket for the account, an administrator's only for exactly "1".
  struct Open {
    std::optional<std::string> admin;
    bool want;
  };
  // Only "1" marks an admin. Each ticket is 48 characters long and can be taken only once.
  for (const Open& o :
       {Open{"1", true}, Open{"0", false}, Open{"true", false}, Open{std::nullopt, false}}) {
    SCOPED_TRACE(o.admin.value_or("(absent)"));
    frontCall got = call(*s, "/open", with("X-Quillbrook-Admin", o.admin));
    ASSERT_EQ(got.code, 303);
    const std::string prefix = "https://192.168.1.20:47822/dsm-open?t=";
    ASSERT_TRUE(got.location.starts_with(prefix)) << got.location;
    const std::string ticket = got.location.substr(prefix.size());
    EXPECT_EQ(ticket.size(), 48u);
    auto t = dsmTickets().take(ticket, base::Time::Now());
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.user, "alice");
    EXPECT_EQ(t.admin, o.want);
    EXPECT_FALSE(dsmTickets().take(ticket, base::Time::Now()).ok);  // once only
  }
}

TEST(DSMFrontTest, ConsoleAddressFromTheOrigin) {
  struct Case {
    std::string origin, want;
  };
  // IPv6 keeps its brackets, http becomes https and the path is dropped. An empty origin, a user
  // part, an empty host, a missing scheme or an escaped backslash all give empty.
  const Case cases[] = {
      {"https://192.168.1.20:5001", "https://192.168.1.20:47822/"},
      {"https://[fe80::1]:5001", "https://[fe80::1]:47822/"},
      {"http://nas.local", "https://nas.local:47822/"},
      {"https://nas.local:5001/path", "https://nas.local:47822/"},
      {"", ""},
      {"https://a@b:5001", ""},
      {"https://:5001", ""},
      {"nas:5001", ""},
      {"https://a%5Cb", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.origin);
    EXPECT_EQ(dsmConsoleAddress(tc.origin, 47822), tc.want);
  }
}

TEST(DSMFrontTest, LauncherEscapesWhatItShows) {
  // The quote, apostrophe, angle brackets and ampersand in the base must come out as entities.
  std::string page = dsmLauncher("fr", "/webman/3rdparty/x\"'<>&/", "https://h:1/");
  EXPECT_NE(page.find(R"(<base href="/webman/3rdparty/x&#34;&#39;&lt;&gt;&amp;/">)"),
            std::string::npos);
  EXPECT_NE(page.find("n&#39;est pas reconnu"), std::string::npos);
  // The console address appears inside the note's text.
  EXPECT_NE(page.find("sans DSM : https://h:1/, avec"), std::string::npos);
  EXPECT_NE(page.find("<title>Fernhollow</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(href="static/charte.css")"), std::string::npos);
  // Every text in the page's language.
  std::string de = dsmLauncher("de", "/webman/3rdparty/q/", "https://h:1/");
  // For German, the French button label must not appear.
  EXPECT_EQ(de.find("Ouvrir les réglages"), std::string::npos);
}

// The front in the agent: listens at the agent port plus 1, writes its file, serves
// through real HTTP, and a restart makes a new secret that alone is accepted.
TEST(DSMFrontTest, EachStartHasItsOwnSecret) {
  dsmAgent a;
  httpclient::Client client;
  auto get = [&](const dsmFrontInfo& info, std::string_view secret) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(info.port) + "/";
    req.headers.Set("X-Quillbrook-Secret", std::string(secret));
    req.headers.Set("X-Quillbrook-User", "alice");
    req.headers.Set("X-Quillbrook-Base", "/webman/3rdparty/QuillBrook/index.cgi/");
    req.headers.Set("X-Quillbrook-Origin", "https://nas:5001");
    auto resp = client.Do(base::Context::Background(), req);
    // Gives -1 when the request itself fails, so a transport error is never mistaken for an HTTP
    // status.
    return resp ? (*resp)->status() : -1;
  };
  std::string first;
  {
    frontRunner f(a);
    ASSERT_FALSE(f.done());
    // The front listens at the agent port plus one, with a 48-character secret in a 0600 file.
    EXPECT_EQ(f.info().port, a.port + 1);
    EXPECT_EQ(f.info().secret.size(), 48u);
    EXPECT_EQ(modeOf(base::JoinPath(a.p.state, kDSMFrontFile)), 0600u);
    EXPECT_EQ(get(f.info(), f.info().secret), 200);
    first = f.info().secret;
    // Ending the front must return success.
    EXPECT_TRUE(f.stop());  // the end of the agent ends the front, without error
  }
  frontRunner g(a);
  ASSERT_FALSE(g.done());
  EXPECT_NE(g.info().secret, first);
  // The new front refuses the earlier secret.
  EXPECT_EQ(get(g.info(), first), 403);
  EXPECT_EQ(get(g.info(), g.info().secret), 200);
}

TEST(DSMFrontTest, PortTakenFailsBeforeAnyFile) {
  dsmAgent a;
  // The port is taken first, so serveDSM must fail at listen without writing the file.
  auto taken = httpserver::ListenTCP("127.0.0.1", static_cast<int>(a.port + 1));
  ASSERT_TRUE(taken);
  auto r = serveDSM(base::Context::Background(), a.p, a.cfg(), {}, nullptr);
  EXPECT_FALSE(r);
  EXPECT_FALSE(base::Exists(base::JoinPath(a.p.state, kDSMFrontFile)));
}

}  // namespace
}  // namespace agent
