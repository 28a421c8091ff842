// The Windows build of the program under Wine, driven from Linux with Linux peers:
// curl as the phone (TLS 1.3, the agent's key pinned), age sealing the items. These
// run from `make test-windows`, which gives the program and a Wine prefix
// (QB_WIN_PROGRAM, WINEPREFIX); elsewhere they are skipped.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/child_test.h"
#include "agent/testprog_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "ingest/destination.h"
#include "ingest/testfixture.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWine = "/usr/lib/wine/wine64";

std::string winProgram() {
  const char* p = std::getenv("QB_WIN_PROGRAM");
  return p ? p : "";
}

#define QB_REQUIRE_WINE()                                                       \
  do {                                                                          \
    if (winProgram().empty() || !std::getenv("WINEPREFIX")) {                   \
      GTEST_SKIP() << "needs the Windows build under Wine (make test-windows)"; \
    }                                                                           \
  } while (0)

// A Linux path as the Windows program names it: Wine's Z: drive is the root.
std::string winPath(const std::string& linuxPath) {
  return "Z:" + linuxPath;
}

// Wine takes the program's language from LANG and the charset of the command line
// from LC_CTYPE: French, with UTF-8 arguments even where no French locale is installed.
const std::vector<std::string> kWineLocale = {"LANG=fr_FR.UTF-8", "LC_CTYPE=C.UTF-8"};

// Runs a program on a new pseudo-terminal, copying its output to standard output, and
// types Ctrl+C on that terminal when it receives SIGINT; exits with the program's code.
constexpr const char* kConsole = R"(
import os, pty, signal, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
signal.signal(signal.SIGINT, lambda *_: os.write(fd, b"\x03"))
while True:
    try:
        data = os.read(fd, 4096)
    except InterruptedError:
        continue
    except OSError:
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
    sys.stdout.flush()
_, st = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(st))
)";

// The Windows program with args, in French, without the variables of storage boxes.
testutil::RunResult runWin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env",
                                "-u",
                                "LC_ALL",
                                "-u",
                                "QUILLBROOK_STATE_DIR",
                                "-u",
                                "QUILLBROOK_DOCKER",
                                "-u",
                                "QUILLBROOK_QNAP",
                                "-u",
                                "QUILLBROOK_DSM"};
  argv.insert(argv.end(), kWineLocale.begin(), kWineLocale.end());
  argv.insert(argv.end(), {kWine, winProgram()});
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv);
}

// The version line without its commit: "quillbrook <commit> (" reads "quillbrook (".
std::string sameBuild(std::string out) {
  if (out.starts_with("quillbrook ")) {
    size_t sp = out.find(' ', 11);
    if (sp != std::string::npos && out.find('\n') > sp) out.erase(11, sp - 10);
  }
  return out;
}

TEST(WindowsProgramTest, VersionAndHelpSayWhatTheLinuxBuildSays) {
  QB_REQUIRE_WINE();
  for (std::string cmd : {"version", "help"}) {
    auto win = runWin({cmd});
    auto lin = testing::runProgram({cmd});
    EXPECT_EQ(win.exit_code, 0) << cmd << ": " << win.err;
    EXPECT_EQ(lin.exit_code, 0) << cmd << ": " << lin.err;
    EXPECT_FALSE(win.out.empty()) << cmd;
    // The same text but for the system it was built for (and the line ends the
    // Windows console may add); the two builds may stamp different commits.
    EXPECT_EQ(sameBuild(base::ReplaceAll(win.out, "\r\n", "\n")),
              sameBuild(base::ReplaceAll(lin.out, "(linux/amd64)", "(windows/amd64)")))
        << cmd;
  }
}

struct curlReply {
  int status = 0;
  std::string body;
  std::string headers;
  base::Json json() const {
    auto j = base::ParseJSON(body);
    return j && j->is_object() ? *j : base::Json::object();
  }
};

// curl as the phone: HTTP/1.1 over TLS 1.3 only, the agent's key pinned (no certificate
// authority vouches for it), the device token when given.
curlReply curl(const std::string& addr, const std::string& pinHex, const std::string& token,
               const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& extra = {}) {
  auto raw = base::HexDecode(pinHex);
  EXPECT_TRUE(raw) << pinHex;
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "--http1.1",
                                   "--tlsv1.3",
                                   "-k",
                                   "--pinnedpubkey",
                                   "sha256//" + base::Base64Encode(raw ? *raw : ""),
                                   "-X",
                                   method,
                                   "-D",
                                   "-",
                                   "-w",
                                   "\n%{http_code}"};
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  if (!body.empty()) {
    argv.insert(argv.end(), {"--data-binary", "@-", "-H", "Content-Type: application/json"});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://" + addr + path);
  auto r = testutil::Run(argv, body);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  curlReply out;
  size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(r.out.c_str() + nl + 1);
  std::string all = r.out.substr(0, nl);
  size_t end = all.find("\r\n\r\n");
  if (end != std::string::npos) {
    out.headers = all.substr(0, end + 2);
    out.body = all.substr(end + 4);
  }
  return out;
}

std::string headerOf(const curlReply& r, std::string_view name) {
  for (const std::string& line : base::Split(r.headers, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::AsciiEqualFold(std::string_view(line).substr(0, colon), name)) {
      return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

std::string payloadOf(const std::string& out) {
  const std::string head = "Contenu (pour wrenbox pair) :\n";
  size_t at = out.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The one regular file under dir, as a path relative to it; empty unless there is one.
std::string onlyFileUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      found.push_back(std::filesystem::relative(it->path(), dir).string());
    }
  }
  return found.size() == 1 ? found[0] : std::string();
}

// The agent as a user runs it in a console: set-dest, then run in the foreground, a
// phone paired, one photo sent, stored, served back by the gallery with ranges, and
// Ctrl+C ending it cleanly. The state and the photos live in folders with accents.
TEST(WindowsProgramTest, RunServesAPairedPhoneAndStopsOnCtrlC) {
  QB_REQUIRE_WINE();
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  base::TempDir dir;
  const std::string state = dir.Join("état de l'agent");
  const std::string dest = dir.Join("Photos de Léa été");
  auto set = runWin({"set-dest", "--state-dir", winPath(state), winPath(dest)});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

  // Listening on loopback only, on a port of its own.
  const int port = testutil::FreePort();
  const std::string cfgPath = base::JoinPath(state, "agent.json");
  auto text = base::ReadFile(cfgPath);
  ASSERT_TRUE(text) << text.error().text() << "\n" << set.out;
  auto cfg = base::ParseJSON(*text);
  ASSERT_TRUE(cfg) << *text;
  (*cfg)["listen_host"] = "127.0.0.1";
  (*cfg)["port"] = port;
  ASSERT_TRUE(base::WriteFile(cfgPath, base::DumpJSON(*cfg)));

  // Under a terminal of its own: Wine turns the terminal's Ctrl+C, not a signal, into
  // the console's control event. The helper types Ctrl+C when it gets SIGINT.
  testing::child agent(
      {"python3", "-c", kConsole, kWine, winProgram(), "run", "--state-dir", winPath(state)},
      {"QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER", "QUILLBROOK_QNAP", "QUILLBROOK_DSM", "LC_ALL",
       kWineLocale[0], kWineLocale[1]},
      dir, "agent");
  ASSERT_TRUE(agent.started());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Listening once a TLS handshake gets an answer (curl's 7: nobody listens).
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return testutil::Run({"curl", "-sk", "-o", "/dev/null", "https://" + addr + "/"})
                   .exit_code != 7;
      },
      90s))
      << agent.out() << agent.err();

  auto paired = runWin({"pair", "--state-dir", winPath(state)});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  auto payload = base::ParseJSON(payloadOf(paired.out));
  ASSERT_TRUE(payload) << paired.out;
  EXPECT_EQ((*payload)["addrs"][0], addr);
  const std::string pin = (*payload)["spki_sha256"];
  const std::string recipient = (*payload)["agent_pubkeys"][0];

  curlReply r = curl(
      addr, pin, "", "POST", "/v1/pair",
      base::DumpJSON({{"pair_code", (*payload)["pair_code"]}, {"device_name", "Pixel de Léa"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = r.json().value("device_token", "");
  ASSERT_FALSE(token.empty()) << r.body;
  // Another key than the agent's is refused before any byte of HTTP.
  {
    auto wrong = testutil::Run({"curl", "-sS", "--http1.1", "--tlsv1.3", "-k", "--pinnedpubkey",
                                "sha256//" + base::Base64Encode(std::string(32, 'x')),
                                "https://" + addr + "/v1/info"});
    EXPECT_NE(wrong.exit_code, 0);
  }

  // A photo sealed by Linux age to the agent's recipient.
  const std::string id = protocol::NewUUID();
  const std::string content = ingest::testing_::Content(300 * 1024, 7);
  const std::string plain = dir.Join(id + ".env"), sealed = dir.Join(id + ".age");
  ASSERT_TRUE(base::WriteFile(
      plain, protocol::EncodeEnvelopeHeader(ingest::testing_::HeaderFor(content, id)) + content));
  auto sealedBy = testutil::Run({"age", "-r", recipient, "-o", sealed, plain});
  ASSERT_EQ(sealedBy.exit_code, 0) << sealedBy.err;
  const std::string enc = *base::ReadFile(sealed);
  r = curl(addr, pin, token, "POST", "/v1/items",
           base::DumpJSON({{"item_id", id},
                           {"size", static_cast<int64_t>(enc.size())},
                           {"sha256", base::Sha256Hex(enc)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  r = curl(addr, pin, token, "PUT", "/v1/items/" + id + "/data", "",
           {"-T", sealed, "-H", "Upload-Offset: 0"});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return curl(addr, pin, token, "GET", "/v1/items/" + id).json().value("status", "") ==
               "stored";
      },
      60s))
      << agent.err();

  // Stored whole under the folder with accents, byte for byte.
  const std::string rel = onlyFileUnder(dest);
  ASSERT_FALSE(rel.empty()) << agent.err();
  auto stored = base::ReadFile(base::JoinPath(dest, rel));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == content) << rel;

  // The gallery serves it, whole and in ranges, once the computer lets the phone see
  // the photos.
  const std::string inGallery = onlyFileUnder(ingest::PhotosRoot(dest));
  ASSERT_FALSE(inGallery.empty());
  auto view = runWin({"devices", "--state-dir", winPath(state), "view", "Pixel de Léa", "on"});
  ASSERT_EQ(view.exit_code, 0) << view.out << view.err;
  const std::string file = "/v1/gallery/file";
  const std::vector<std::string> which = {"-G", "--data-urlencode", "f=" + inGallery};
  auto plus = [&](std::vector<std::string> more) {
    more.insert(more.begin(), which.begin(), which.end());
    return more;
  };
  r = curl(addr, pin, token, "GET", file, "", which);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body == content);
  EXPECT_EQ(headerOf(r, "Accept-Ranges"), "bytes");
  struct Range {
    std::string asked, contentRange;
    size_t from, len;
  } ranges[] = {
      {"bytes=0-99", "bytes 0-99/307200", 0, 100},
      {"bytes=307100-", "bytes 307100-307199/307200", 307100, 100},
      {"bytes=-10", "bytes 307190-307199/307200", 307190, 10},
  };
  for (const Range& g : ranges) {
    r = curl(addr, pin, token, "GET", file, "", plus({"-H", "Range: " + g.asked}));
    EXPECT_EQ(r.status, 206) << g.asked;
    EXPECT_EQ(headerOf(r, "Content-Range"), g.contentRange) << g.asked;
    EXPECT_TRUE(r.body == content.substr(g.from, g.len)) << g.asked;
  }
  r = curl(addr, pin, token, "GET", file, "", plus({"-H", "Range: bytes=400000-"}));
  EXPECT_EQ(r.status, 416);

  // Ctrl+C on its terminal.
  agent.signal(SIGINT);
  auto code = agent.wait(60s);
  // What it wrote tells a lost Ctrl+C (no stop at all) from a stop that hangs.
  ASSERT_TRUE(code.has_value()) << "still running after Ctrl+C:\n" << agent.out() << agent.err();
  EXPECT_EQ(*code, 0) << agent.out() << agent.err();
  EXPECT_EQ(onlyFileUnder(dest), rel);
}

}  // namespace
}  // namespace agent
