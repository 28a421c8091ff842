// The DSM page behind a real web server: Debian's lighttpd runs `quillbrook dsm-cgi`
// through mod_cgi as DSM's web server does, in front of the DSM front (or a stand-in
// front), with a script in place of "authenticate.cgi" and the accounts and groups of
// fixture files read through nss_wrapper.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "agent/child_test.h"
#include "agent/consolelisten.h"
#include "agent/dsm_test.h"
#include "agent/dsmfront.h"
#include "agent/dsmtickets.h"
#include "agent/logrecorder_test.h"
#include "agent/scopedenv_test.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/keys.h"
#include "httpserver/testing/server_testing.h"
#include "secrets/store.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::kBase;
using testing::nssWrapper;
using testing::programPath;
using testing::writeScript;

// DSM's login check: the browser's token names the account.
constexpr std::string_view kLoginCheck = R"(
case "${HTTP_X_SYNO_TOKEN-}" in
  admintok) echo admin; exit 0 ;;
  good) echo alice; exit 0 ;;
esac
exit 1
)";

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// lighttpd on a free loopback port serving the package's index.cgi, a wrapper that
// starts the program with the environment the package's scripts would give it.
class dsmWebServer {
 public:
  dsmWebServer(const base::TempDir& dir, const std::string& state, const std::string& wrap = "",
               const std::string& before = "") {
    port_ = testutil::FreePort();
    const std::string pkg = dir.Join("www/webman/3rdparty/QuillBrook");
    EXPECT_TRUE(base::MkdirAll(pkg, 0755));
    const std::string auth = dir.Join("authenticate.cgi");
    writeScript(auth, std::string(kLoginCheck));
    EXPECT_TRUE(base::WriteFile(dir.Join("passwd"),
                                "root:x:0:0:root:/root:/bin/sh\n"
                                "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
                                "alice:x:1026:100::/var/services/homes/alice:/bin/sh\n"));
    EXPECT_TRUE(base::WriteFile(dir.Join("group"),
                                "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n"));
    std::string env = "export LC_ALL=fr_FR.UTF-8 QUILLBROOK_STATE_DIR='" + state +
                      "' QUILLBROOK_DSM_AUTHENTICATE='" + auth + "'\n";
    if (std::string nss = nssWrapper(); !nss.empty()) {
      env += "export LD_PRELOAD='" + nss + "' NSS_WRAPPER_PASSWD='" + dir.Join("passwd") +
             "' NSS_WRAPPER_GROUP='" + dir.Join("group") + "'\n";
    }
    writeScript(pkg + "/index.cgi",
                env + before + "exec " + wrap + " '" + programPath() + "' dsm-cgi\n");
    const std::string conf = dir.Join("lighttpd.conf");
    EXPECT_TRUE(base::WriteFile(
        conf, base::Sprintf("server.document-root = \"%s\"\n"
                            "server.bind = \"127.0.0.1\"\n"
                            "server.port = %d\n"
                            "server.modules = (\"mod_cgi\")\n"
                            "server.errorlog = \"%s\"\n"
                            "cgi.assign = (\".cgi\" => \"\")\n"
                            "server.stream-response-body = 2\n"
                            "server.stream-request-body = 2\n",
                            dir.Join("www"), port_, dir.Join("lighttpd-error.log"))));
    server_ =
        std::make_unique<testing::child>(std::vector<std::string>{"lighttpd", "-D", "-f", conf},
                                         std::vector<std::string>{}, dir, "lighttpd");
    EXPECT_TRUE(testutil::WaitFor([&] { return listening(port_); })) << server_->err();
  }
  ~dsmWebServer() {
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(10));
  }
  std::string url(std::string_view rest) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(kBase) + std::string(rest);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<testing::child> server_;
};

struct curlAnswer {
  int status = 0;
  std::string headers, body;
  std::string header(std::string_view name) const {
    for (const std::string& line : base::Split(headers, "\r\n")) {
      if (base::AsciiLower(line).starts_with(base::AsciiLower(name) + ":"))
        return std::string(base::TrimSpace(line.substr(name.size() + 1)));
    }
    return {};
  }
};

curlAnswer curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"curl", "-s", "-i", "-H", "Accept-Language: fr"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = testutil::Run(argv);
  curlAnswer a;
  size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.headers = r.out.substr(0, end);
  a.body = r.out.substr(end + 4);
  if (a.headers.size() > 9) a.status = std::atoi(a.headers.c_str() + 9);
  return a;
}

TEST(DSMLighttpdTest, LauncherOpenAndATicketThatWorksOnce) {
  QB_REQUIRE_PROGRAM("lighttpd");
  QB_REQUIRE_PROGRAM("curl");
  if (nssWrapper().empty()) GTEST_SKIP() << "libnss-wrapper not installed";
  testing::dsmAgent a;
  testing::frontRunner front(a);
  ASSERT_FALSE(front.done());
  dsmWebServer web(a.dir, a.p.state);
  const std::string console = "https://127.0.0.1:" + std::to_string(a.port + 2) + "/dsm-open?t=";

  // Before DSM's token is known: the waiting page with its login script.
  curlAnswer wait = curl(web.url(""));
  EXPECT_EQ(wait.status, 200);
  EXPECT_NE(wait.body.find("static/dsm-login.js"), std::string::npos) << wait.body;
  EXPECT_EQ(curl(web.url("static/dsm-login.js")).header("Content-Type"),
            "text/javascript; charset=utf-8");

  struct Case {
    std::string token, account;
    bool admin;
  };
  for (const Case& tc : {Case{"admintok", "admin", true}, Case{"good", "alice", false}}) {
    SCOPED_TRACE(tc.account);
    // The token from the DSM desktop becomes a cookie, and the address loses it.
    curlAnswer first = curl(web.url("?SynoToken=" + tc.token));
    EXPECT_EQ(first.status, 302) << first.body;
    EXPECT_EQ(first.header("Location"), std::string(kBase));
    EXPECT_TRUE(first.header("Set-Cookie").starts_with("quillbrook_synotoken=" + tc.token + ";"));
    const std::vector<std::string> cookie{"-H", "Cookie: quillbrook_synotoken=" + tc.token};

    curlAnswer page = curl(web.url(""), cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_NE(page.body.find("Ouvrir les réglages"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<base href=\"" + std::string(kBase) + "\">"), std::string::npos);
    EXPECT_EQ(curl(web.url("static/charte.css"), cookie).status, 200);

    curlAnswer open = curl(web.url("open"), cookie);
    EXPECT_EQ(open.status, 303) << open.body;
    const std::string to = open.header("Location");
    ASSERT_TRUE(to.starts_with(console)) << to;
    const std::string ticket = to.substr(console.size());
    auto t = dsmTickets().take(ticket, base::Time::Now());
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.user, tc.account);
    EXPECT_EQ(t.admin, tc.admin);
    EXPECT_FALSE(dsmTickets().take(ticket, base::Time::Now()).ok);
  }

  // The agent restarted: the CGI reads the new secret on its next request.
  ASSERT_TRUE(front.stop());
  testing::frontRunner again(a);
  ASSERT_NE(again.info().secret, front.info().secret);
  EXPECT_EQ(curl(web.url(""), {"-H", "Cookie: quillbrook_synotoken=good"}).status, 200);
}

// The whole hand-off on Synology: lighttpd runs the CGI, the front issues the ticket,
// and the remote console of the same process redeems it, once, into a session of the
// account.
TEST(DSMLighttpdTest, TheConsoleRedeemsTheFrontsTicketOnce) {
  QB_REQUIRE_PROGRAM("lighttpd");
  QB_REQUIRE_PROGRAM("curl");
  if (nssWrapper().empty()) GTEST_SKIP() << "libnss-wrapper not installed";
  testing::ScopedEnv onDSM("QUILLBROOK_DSM", "1");
  testing::dsmAgent a;
  config::Config cfg = a.cfg();
  auto keys = config::LoadOrCreateKeys(*secrets::Default(a.p), cfg);
  ASSERT_TRUE(keys);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const int consolePort = static_cast<int>(a.port + 2);
  testing::recorder rec;
  std::thread console([&, ctx = ctx] {
    auto r = serveConsole(ctx, a.p, cfg, *keys->keys, rec.logger(), nullptr);
    EXPECT_TRUE(r) << r.error().text();
  });
  struct stopper {
    base::CancelFunc& cancel;
    std::thread& t;
    ~stopper() {
      cancel();
      t.join();
    }
  } stop{cancel, console};
  ASSERT_TRUE(testutil::WaitFor([&] { return listening(consolePort); }));
  testing::frontRunner front(a);
  ASSERT_FALSE(front.done());
  dsmWebServer web(a.dir, a.p.state);

  curlAnswer open = curl(web.url("open"), {"-H", "Cookie: quillbrook_synotoken=good"});
  ASSERT_EQ(open.status, 303) << open.body;
  const std::string ticketURL = open.header("Location");
  const std::string site = "https://127.0.0.1:" + std::to_string(consolePort) + "/";
  ASSERT_TRUE(ticketURL.starts_with(site + "dsm-open?t=")) << ticketURL;

  curlAnswer in = curl(ticketURL, {"-k"});
  EXPECT_EQ(in.status, 303) << in.body;
  EXPECT_EQ(in.header("Location"), "/");
  const std::string cookie = in.header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("quillbrook_session=")) << in.headers;
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(rec.count("console à distance : ouverte depuis DSM"), 1u);
  EXPECT_NE(rec.text().find("compte=alice"), std::string::npos) << rec.text();
  // The session is alice's: the console does not send it back to the sign-in page.
  curlAnswer page = curl(site, {"-k", "-H", "Cookie: " + session});
  EXPECT_NE(page.header("Location"), "/login") << page.headers;

  // The same ticket a second time opens nothing.
  curlAnswer again = curl(ticketURL, {"-k"});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location"), "/login?expired=1");
  EXPECT_EQ(again.header("Set-Cookie"), "");
}

// 200 MiB each way through lighttpd and the CGI: the CGI's resident size stays far
// below what holding the file would take.
TEST(DSMLighttpdTest, LargeFilesStreamBothWaysInFlatMemory) {
  QB_REQUIRE_PROGRAM("lighttpd");
  QB_REQUIRE_PROGRAM("curl");
  if (!base::Exists("/usr/bin/time")) GTEST_SKIP() << "GNU time not installed";
  constexpr int64_t kSize = 200 << 20;
  base::TempDir dir{"qb-dsmbig-"};
  const std::string state = dir.Join("etat");
  ASSERT_TRUE(base::MkdirAll(state, 0700));

  // A stand-in front: a file of kSize bytes, and the digest of what is uploaded.
  httpserver::testing::TestServer front([](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (r.path == "/big") {
      w.header().Set("Content-Length", std::to_string(kSize));
      std::string piece(64 << 10, 'q');
      for (int64_t left = kSize; left > 0; left -= static_cast<int64_t>(piece.size())) {
        if (!w.Write(piece)) return;
      }
      return;
    }
    auto d = httpserver::testing::Digest(r.body());
    (void)w.Write(d ? base::Sprintf("%d %s", d->size, d->sha256) : d.error().text());
  });
  ASSERT_TRUE(front.ok());
  ASSERT_TRUE(writeDSMFrontInfo(state, {front.port(), "s"}));
  const std::string rss = dir.Join("rss");
  // lighttpd ends a CGI whose answer is complete; the measure must outlive that.
  dsmWebServer web(dir, state, "/usr/bin/time -a -o '" + rss + "' -f %M", "trap '' TERM\n");
  const std::vector<std::string> cookie{"-H", "Cookie: quillbrook_synotoken=good"};

  auto down = testutil::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                             "-H", "Cookie: quillbrook_synotoken=good", web.url("big")});
  EXPECT_EQ(down.out, "200 " + std::to_string(kSize));

  const std::string file = dir.Join("upload.bin");
  ASSERT_EQ(testutil::Run({"truncate", "-s", std::to_string(kSize), file}).exit_code, 0);
  auto sum = testutil::Run({"sha256sum", file});
  auto up = testutil::Run(
      {"curl", "-s", "-T", file, "-H", "Cookie: quillbrook_synotoken=good", web.url("upload")});
  EXPECT_EQ(up.out, std::to_string(kSize) + " " + sum.out.substr(0, 64));

  // Each run's peak is written once it has exited, which may come after its answer.
  base::Result<std::string> peaks;
  testutil::WaitFor([&] {
    peaks = base::ReadFile(rss);
    return peaks && base::Split(base::TrimSpace(*peaks), "\n").size() >= 2;
  });
  ASSERT_TRUE(peaks);
  int runs = 0;
  for (const std::string& line : base::Split(*peaks, "\n")) {
    int64_t kib = 0;
    if (!base::ParseInt64(base::TrimSpace(line), kib)) continue;
    ++runs;
    RecordProperty(runs == 1 ? "download_peak_kib" : "upload_peak_kib", std::to_string(kib));
    EXPECT_LT(kib, 64 << 10) << "peak resident size of one CGI run, KiB";
  }
  EXPECT_EQ(runs, 2) << *peaks;
}

}  // namespace
}  // namespace agent
