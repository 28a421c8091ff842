// The DSM CGI run as DSM's web server runs it: the real program with CGI variables and
// a body on standard input, a script in place of DSM's "authenticate.cgi", and fronts
// that record exactly what the proxy sent them.
#include "agent/dsmcgi.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "agent/dsm_test.h"
#include "agent/dsmfront.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "httpserver/server.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::kBase;
using testing::programPath;
using testing::writeScript;

// DSM's login check as the tests need it: the browser's token decides the account
// ("good" and tokens beginning with "abcdefghij" are alice's, "admintok" is admin's),
// else DSM's own session cookie "id=dsmsession" is alice's. Each run leaves its token
// in the log.
constexpr std::string_view kAuthenticate = R"(
echo "token=${HTTP_X_SYNO_TOKEN-none} query=${QUERY_STRING-none}" >> "$AUTH_LOG"
case "${HTTP_X_SYNO_TOKEN-}" in
  good) echo alice; exit 0 ;;
  abcdefghij*) echo "seen $HTTP_X_SYNO_TOKEN" >&2; echo alice; exit 0 ;;
  admintok) echo admin; exit 0 ;;
  twolines) printf 'alice\nbob\n'; exit 0 ;;
  brace) echo '{"user":"alice"}'; exit 0 ;;
  toolong) printf '%065d\n' 0 | tr 0 a; exit 0 ;;
  "") ;;
  *) echo "bad token" >&2; exit 1 ;;
esac
case "${HTTP_COOKIE-}" in
  *id=dsmsession*) echo alice; exit 0 ;;
esac
echo "no session" >&2
exit 1
)";

struct cgiAnswer {
  // -1 and 0 remain when parseCGI finds no head.
  int exit = -1;
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body, err;

  // Gives "" when the field is absent; the cases use "" to mean none.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// The head ends at the first blank line. Without one, status, headers and body stay empty. atoi
// reads the leading number, so "302 Found" gives 302, and lines without ':' are skipped.
cgiAnswer parseCGI(const testutil::RunResult& r) {
  cgiAnswer a;
  a.exit = r.exit_code;
  a.err = r.err;
  size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = r.out.substr(end + 4);
  for (const std::string& line : base::Split(r.out.substr(0, end), "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value(base::TrimSpace(line.substr(colon + 1)));
    if (name == "Status") {
      a.status = std::atoi(value.c_str());
    } else {
      a.headers.emplace(name, value);
    }
  }
  return a;
}

// One state folder, the login-check script and its log.
struct cgiFixture {
  base::TempDir dir{"qb-dsmcgi-"};
  std::string state = dir.Join("etat");
  std::string auth = dir.Join("authenticate.cgi");
  std::string log = dir.Join("auth.log");

  // The script appends one log line on each run, so the log exists only after the login check has
  // run.
  cgiFixture() {
    EXPECT_TRUE(base::MkdirAll(state, 0700));
    writeScript(auth, std::string(kAuthenticate));
  }

  // Runs `quillbrook dsm-cgi` with nothing but the CGI variables of a GET of uri (more
  // given in vars) and the body on standard input.
  cgiAnswer run(std::string_view uri, const std::vector<std::string>& vars = {},
                const std::string& body = "") const {
    // env -i empties the environment, so the program sees only these variables. The fixture's
    // state folder and script stand in for DSM. vars are applied after the defaults, and env keeps
    // the last assignment of a name, so "REQUEST_METHOD=POST" replaces GET.
    std::vector<std::string> argv{"env",
                                  "-i",
                                  "LC_ALL=fr_FR.UTF-8",
                                  "QUILLBROOK_STATE_DIR=" + state,
                                  "QUILLBROOK_DSM_AUTHENTICATE=" + auth,
                                  "AUTH_LOG=" + log,
                                  "GATEWAY_INTERFACE=CGI/1.1",
                                  "REQUEST_METHOD=GET",
                                  "REQUEST_URI=" + std::string(uri),
                                  "SCRIPT_NAME=/webman/3rdparty/QuillBrook/index.cgi",
                                  "SERVER_PROTOCOL=HTTP/1.1",
                                  "SERVER_PORT=5001",
                                  "HTTP_HOST=nas:5001",
                                  "HTTP_ACCEPT_LANGUAGE=fr"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.push_back(programPath());
    argv.push_back("dsm-cgi");
    return parseCGI(testutil::Run(argv, body));
  }
  std::string authLog() const {
    // Read and then removed, so each run starts with no log; "" means the login check never ran.
    auto l = base::ReadFile(log);
    (void)base::Remove(log);
    return l ? *l : std::string();
  }
};

TEST(DSMCGITest, PagesBeforeTheFrontAndTheTokenCookie) {
  cgiFixture f;
  const std::string base(kBase);
  const std::string cookiePath = "Path=" + base + "; HttpOnly; SameSite=Strict";
  struct Case {
    std::string name, uri;
    std::vector<std::string> vars;
    int status;
    std::string location;  // "" for none
    std::string cookie;    // the Set-Cookie expected, "" for none
    std::string inBody;    // a part of the body
    std::string authRuns;  // what the login check was given, "" when it must not run
  };
  // One character over synoTokenValid's limit of 128.
  const std::string t129(129, 'a');
  const Case cases[] = {
      {"no index.cgi",
       "/webman/3rdparty/QuillBrook/page",
       {},
       400,
       "",
       "",
       "adresse inattendue",
       ""},
      {"login script", base + "static/dsm-login.js", {}, 200, "", "", "SYNO.SDS.Session", ""},
      {"no token, no session: the waiting page",
       base,
       {},
       200,
       "",
       "",
       "id=\"wait\"",
       "token=none query=none\n"},
      {"DSM's own session without token",
       base + "open?x=1",
       {"HTTP_COOKIE=id=dsmsession"},
       503,
       "",
       "",
       "Fernhollow ne tourne pas",
       "token=none query=none\n"},
      {"token refused: the refusal page",
       base + "?SynoToken=nope",
       {},
       200,
       "",
       "",
       "DSM n'a pas reconnu votre session",
       "token=nope query=SynoToken=nope\n"},
      {"token accepted: cookie and back without it",
       base + "open?SynoToken=good&lang=fr",
       {},
       302,
       base + "open?lang=fr",
       "quillbrook_synotoken=good; " + cookiePath,
       "",
       "token=good query=SynoToken=good\n"},
      {"over HTTPS the cookie is Secure",
       base + "?SynoToken=good",
       {"HTTPS=on"},
       302,
       base,
       "quillbrook_synotoken=good; " + cookiePath + "; Secure",
       "",
       "token=good query=SynoToken=good\n"},
      {"remaining parameters in sorted order",
       base + "x?z=1&SynoToken=good&a=b+c",
       {},
       302,
       base + "x?a=b+c&z=1",
       "quillbrook_synotoken=good; " + cookiePath,
       "",
       "token=good query=SynoToken=good\n"},
      {"no final slash: redirected, query dropped",
       "/webman/3rdparty/QuillBrook/index.cgi?lang=fr",
       {"HTTP_COOKIE=quillbrook_synotoken=good"},
       302,
       base,
       "",
       "",
       "token=good query=SynoToken=good\n"},
      {"token of 129 is not passed",
       base + "?SynoToken=" + t129,
       {},
       200,
       "",
       "",
       "DSM n'a pas reconnu",
       "token=none query=none\n"},
      {"token with + is not passed",
       base + "?SynoToken=a%2Bb",
       {},
       200,
       "",
       "",
       "DSM n'a pas reconnu",
       "token=none query=none\n"},
      {"empty token: the cookie is not read",
       base + "?SynoToken=",
       {"HTTP_COOKIE=quillbrook_synotoken=good"},
       200,
       "",
       "",
       "DSM n'a pas reconnu",
       "token=none query=none\n"},
      {"two lines are no account",
       base,
       {"HTTP_COOKIE=quillbrook_synotoken=twolines"},
       200,
       "",
       "",
       "id=\"wait\"",
       "token=twolines query=SynoToken=twolines\n"},
      {"a brace is no account",
       base,
       {"HTTP_COOKIE=quillbrook_synotoken=brace"},
       200,
       "",
       "",
       "id=\"wait\"",
       "token=brace query=SynoToken=brace\n"},
      {"an account of 65 never reaches the front",
       base,
       {"HTTP_COOKIE=quillbrook_synotoken=toolong"},
       200,
       "",
       "",
       "id=\"wait\"",
       "token=toolong query=SynoToken=toolong\n"},
      {"diagnostic without an account: the waiting page",
       base + "?diag=1",
       {},
       200,
       "",
       "",
       "id=\"wait\"",
       "token=none query=none\n"},
      {"diagnostic with a refused token: the refusal page",
       base + "?diag&SynoToken=nope",
       {},
       200,
       "",
       "",
       "DSM n'a pas reconnu",
       "token=nope query=SynoToken=nope\n"},
      {"front not running",
       base,
       {"HTTP_COOKIE=quillbrook_synotoken=good"},
       503,
       "",
       "",
       "Fernhollow ne tourne pas : le démarrer dans le Centre de paquets\n",
       "token=good query=SynoToken=good\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case shares one fixture; authLog clears the log after each case.
    cgiAnswer a = f.run(tc.uri, tc.vars);
    EXPECT_EQ(a.exit, 0) << a.err;
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(a.header("Location"), tc.location);
    EXPECT_EQ(a.header("Set-Cookie"), tc.cookie);
    EXPECT_NE(a.body.find(tc.inBody), std::string::npos) << a.body;
    // Checks both what the login check was given and whether it ran at all.
    EXPECT_EQ(f.authLog(), tc.authRuns);
    // Only the waiting and refusal pages are checked for the HTML head, the no-store field and the
    // base href.
    if (tc.inBody == "id=\"wait\"" || tc.inBody.starts_with("DSM n'a pas")) {
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("<base href=\"" + base + "\">"), std::string::npos);
    }
  }
}

TEST(DSMCGITest, DiagnosticForASignedInAccountOnly) {
  cgiFixture f;
  const std::string base(kBase);
  // The values marked NOT-SHOWN must never reach the page. The 20-character token is long enough
  // to be masked.
  const std::vector<std::string> vars = {
      "HTTP_COOKIE=other=VALUE-NOT-SHOWN; quillbrook_synotoken=abcdefghij0123456789",
      "PRIVATE_VARIABLE=ANOTHER-VALUE-NOT-SHOWN"};
  cgiAnswer a = f.run(base + "?diag=1", vars);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(a.body.find("diagnostic de la page DSM\n\n"), std::string::npos);
  EXPECT_NE(a.body.find("compte DSM reconnu : \"alice\"\n"), std::string::npos);
  EXPECT_NE(a.body.find("cookies reçus (noms) : [other quillbrook_synotoken]\n"),
            std::string::npos);
  EXPECT_NE(a.body.find("PRIVATE_VARIABLE"), std::string::npos);
  // Names appear on the page, values never do.
  EXPECT_EQ(a.body.find("NOT-SHOWN"), std::string::npos);  // names, never values
  EXPECT_NE(a.body.find("fichier de l'agent (" + f.state + "/dsm-front.json) : "),
            std::string::npos);
  EXPECT_NE(a.body.find("SynoToken : dans l'adresse false, dans le cookie true\n"),
            std::string::npos);
  // The token the login check echoed is masked, in the trace and in the address.
  EXPECT_EQ(a.body.find("abcdefghij0123456789"), std::string::npos) << a.body;
  // The script echoed "seen <token>" to its error output; the 20-character run is masked.
  EXPECT_NE(a.body.find("erreurs \"seen …(masqué)\""), std::string::npos) << a.body;

  // A run of 15 such characters stays readable.
  cgiAnswer b = f.run(base + "?diag", {"HTTP_COOKIE=quillbrook_synotoken=abcdefghij01234"});
  // A 15-character run is one short of the masking length.
  EXPECT_NE(b.body.find("erreurs \"seen abcdefghij01234\""), std::string::npos) << b.body;
}

TEST(DSMCGITest, UnreadableRequestFailsWithExitOne) {
  // With an empty environment, REQUEST_METHOD is missing.
  auto r = testutil::Run({"env", "-i", "LC_ALL=fr_FR.UTF-8", programPath(), "dsm-cgi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillbrook dsm-cgi : cgi: no REQUEST_METHOD in environment\n");
  // A negative CONTENT_LENGTH is refused before any page is written.
  auto bad =
      testutil::Run({"env", "-i", "LC_ALL=fr_FR.UTF-8", "REQUEST_METHOD=POST",
                     "REQUEST_URI=/x/index.cgi/", "CONTENT_LENGTH=-4", programPath(), "dsm-cgi"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("CONTENT_LENGTH"), std::string::npos);
}

// A front that takes one connection, keeps the request exactly as it came and answers
// with a canned response.
class rawFront {
 public:
  explicit rawFront(std::string answer, int delayMs = 0) : answer_(std::move(answer)) {
    // Port 0 lets the system pick a free port.
    auto ln = httpserver::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    port_ = ln->port;
    // Dropping the first listener frees the port; the thread listens on it again after delayMs.
    if (delayMs > 0) {
      // Nothing listens at first: the proxy has to dial again.
      ln->fd = base::Fd();
    }
    thread_ = std::thread([this, fd = std::move(ln->fd), delayMs]() mutable {
      if (delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        auto again = httpserver::ListenTCP("127.0.0.1", port_);
        if (!again) return;
        fd = std::move(again->fd);
      }
      // Takes one connection only.
      int c = ::accept(fd.get(), nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      size_t headEnd = std::string::npos;
      // Reads until the blank line that ends the head. The body is then gathered up to its
      // Content-Length.
      while (headEnd == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        headEnd = in.find("\r\n\r\n");
      }
      if (headEnd != std::string::npos) {
        // Keeps the CR LF after the last field but not the blank line.
        head_ = in.substr(0, headEnd + 2);
        std::string rest = in.substr(headEnd + 4);
        int64_t want = 0;
        for (const std::string& line : base::Split(head_, "\r\n"))
          if (base::AsciiLower(line).starts_with("content-length:"))
            (void)base::ParseInt64(base::TrimSpace(line.substr(15)), want);
        while (static_cast<int64_t>(rest.size()) < want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          rest.append(buf, static_cast<size_t>(n));
        }
        body_ = rest;
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Drains until the proxy closes its side, so the answer is not cut off by closing with
      // unread data.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~rawFront() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Valid once the proxied request has finished.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  // Joining first makes head() and body() safe to read.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string answer_;
  int port_ = 0;
  std::thread thread_;
  std::string head_, body_;
};

TEST(DSMCGITest, ProxyPassesNoHopByHopFieldAndSetsTheIdentity) {
  cgiFixture f;
  rawFront front(
      "HTTP/1.1 201 Created\r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-Hop: private to this hop\r\n"
      "Proxy-Authenticate: Basic\r\n"
      "Upgrade: h2c\r\n"
      "X-Kept: yes\r\n"
      "Content-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  // The port to dial and a 48-character secret.
  ASSERT_TRUE(writeDSMFrontInfo(f.state, {front.port(), std::string(48, 'f')}));
  const std::string body = "name=value&x=y";
  // A percent-encoded path and unsorted parameters, plus forged identity, forwarding, hop-by-hop
  // and line-breaking fields.
  cgiAnswer a = f.run(std::string(kBase) + "photos/a%20b?z=1&a=x+y",
                      {"REQUEST_METHOD=POST",
                       "HTTPS=on",
                       "CONTENT_TYPE=application/x-www-form-urlencoded",
                       "CONTENT_LENGTH=" + std::to_string(body.size()),
                       "HTTP_COOKIE=quillbrook_synotoken=good",
                       "HTTP_CONNECTION=keep-alive, X-Private",
                       "HTTP_X_PRIVATE=for the browser's hop",
                       "HTTP_KEEP_ALIVE=300",
                       "HTTP_TE=trailers",
                       "HTTP_UPGRADE=websocket",
                       "HTTP_PROXY_AUTHORIZATION=Basic eA==",
                       "HTTP_PROXY_CONNECTION=keep-alive",
                       "HTTP_TRAILER=X-Late",
                       "HTTP_FORWARDED=for=1.2.3.4",
                       "HTTP_X_FORWARDED_FOR=1.2.3.4",
                       "HTTP_X_FORWARDED_HOST=evil",
                       "HTTP_X_FORWARDED_PROTO=http",
                       "HTTP_X_QUILLBROOK_ADMIN=1",
                       "HTTP_X_QUILLBROOK_SECRET=mine",
                       "HTTP_X_QUILLBROOK_EXTRA=forged",
                       "HTTP_EXPECT=100-continue",
                       "HTTP_X_EVIL=a\r\nX-Quillbrook-User: admin",
                       "HTTP_X_KEEP=passed on"},
                      body);
  front.wait();
  EXPECT_EQ(a.exit, 0) << a.err;
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "hello world");
  EXPECT_EQ(a.header("X-Kept"), "yes");
  for (const char* h : {"Connection", "Keep-Alive", "X-Hop", "Proxy-Authenticate", "Upgrade",
                        "Transfer-Encoding"}) {
    EXPECT_FALSE(a.has(h)) << h;
  }

  const std::string& head = front.head();
  // The parameters are re-sorted, and the percent-encoding of the path is kept.
  EXPECT_TRUE(head.starts_with("POST /photos/a%20b?a=x+y&z=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(front.body(), body);
  std::map<std::string, std::vector<std::string>> got;
  for (const std::string& line : base::Split(head, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    got[base::AsciiLower(line.substr(0, colon))].emplace_back(
        base::TrimSpace(line.substr(colon + 1)));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(got["host"], V{"127.0.0.1:" + std::to_string(front.port())});
  EXPECT_EQ(got["content-length"], V{std::to_string(body.size())});
  EXPECT_EQ(got["x-keep"], V{"passed on"});
  EXPECT_EQ(got["cookie"], V{"quillbrook_synotoken=good"});
  EXPECT_EQ(got["x-quillbrook-user"], V{"alice"});
  EXPECT_EQ(got["x-quillbrook-secret"], V{std::string(48, 'f')});
  EXPECT_EQ(got["x-quillbrook-base"], V{std::string(kBase)});
  EXPECT_EQ(got["x-quillbrook-origin"], V{"https://nas:5001"});
  // "0" despite the forged HTTP_X_QUILLBROOK_ADMIN=1.
  EXPECT_EQ(got["x-quillbrook-admin"], V{"0"});
  EXPECT_EQ(got["x-quillbrook-secure"], V{"1"});
  for (const char* h :
       {"connection", "x-private", "keep-alive", "te", "upgrade", "proxy-authorization",
        "proxy-connection", "trailer", "transfer-encoding", "forwarded", "x-forwarded-for",
        "x-forwarded-host", "x-forwarded-proto", "x-quillbrook-extra", "expect"}) {
    EXPECT_EQ(got.count(h), 0u) << h;
  }
}

TEST(DSMCGITest, LinesThatWouldBreakTheRequestToTheFrontAreRefused) {
  cgiFixture f;
  // Port 1 is never dialled: both requests are refused before the proxy runs.
  ASSERT_TRUE(writeDSMFrontInfo(f.state, {1, "s"}));
  const std::vector<std::string> cookie{"HTTP_COOKIE=quillbrook_synotoken=good"};
  // CR LF in the address fails in cgiRequest: exit 1 with a message naming REQUEST_URI.
  cgiAnswer a =
      f.run(std::string(kBase) + "a HTTP/1.1\r\nX-Quillbrook-User: admin\r\n\r\n", cookie);
  EXPECT_EQ(a.exit, 1);
  EXPECT_NE(a.err.find("REQUEST_URI"), std::string::npos) << a.err;
  std::vector<std::string> host = cookie;
  host.push_back("HTTP_HOST=nas\r\nX-Quillbrook-Admin: 1");
  // A Host with CR LF passes cgiRequest, but dsmCGI refuses it with 400.
  cgiAnswer b = f.run(std::string(kBase), host);
  EXPECT_EQ(b.status, 400) << b.body;
  EXPECT_EQ(b.body, "requête invalide\n");
}

TEST(DSMCGITest, ProxyDialsAgainUntilTheFrontListens) {
  cgiFixture f;
  // The front listens only after 1.2 s, so the first dials fail. One of the later 500 ms retries
  // succeeds, well within the ten seconds the dial loop allows.
  rawFront front("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1200);
  ASSERT_TRUE(writeDSMFrontInfo(f.state, {front.port(), "s"}));
  cgiAnswer a = f.run(std::string(kBase), {"HTTP_COOKIE=quillbrook_synotoken=good"});
  front.wait();
  EXPECT_EQ(a.status, 200) << a.err;
  EXPECT_EQ(a.body, "ok");
  // The front's Content-Length passes through the proxy unchanged.
  EXPECT_EQ(a.header("Content-Length"), "2");
  EXPECT_TRUE(front.head().starts_with("GET / HTTP/1.1\r\n")) << front.head();
}

}  // namespace
}  // namespace agent
