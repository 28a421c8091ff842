// The run, service and docker commands of the built program, started as children on
// loopback with real signals, real TLS clients and a release signed at test time.
#include "agent/modes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "agent/child_test.h"
#include "agent/logrecorder_test.h"
#include "agent/runagent.h"
#include "agent/testprog_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/keys.h"
#include "httpclient/testpeers.h"
#include "i18n/i18n.h"
#include "secrets/store.h"
#include "testutil/testutil.h"
#include "update/update.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::child;
using testing::programPath;

// French texts, and none of the markers of an override folder or a storage box.
const std::vector<std::string> kEnv = {"QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER",
                                       "QUILLBROOK_QNAP", "QUILLBROOK_DSM", "LC_ALL=fr_FR.UTF-8"};

// Substring test used for every stream, file and command output check below.
bool has(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

// A file that cannot be read counts as empty, so a missing log fails the following checks instead
// of aborting the test.
std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// A state folder whose main profile has a photos folder, listening on host at a port
// that was free.
struct agentDir {
  base::TempDir dir;
  // Members initialise in order, so the state path is built from the temporary folder made just
  // above it.
  std::string state = dir.Join("etat");
  // The port was free when picked; nothing holds it until the agent binds it.
  int port = testutil::FreePort();

  explicit agentDir(const std::string& host = "127.0.0.1") {
    // set-dest creates the state folder with the photos folder as its destination, before the
    // listening address is edited in.
    auto r = testing::runProgram({"set-dest", "--state-dir", state, dir.Join("photos")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    edit([&](config::Config& c) {
      c.listen_host = host;
      c.port = port;
    });
  }
  // The ASSERT macros here return only from edit, not from the calling test.
  void edit(const std::function<void(config::Config&)>& change) const {
    auto c = config::Load(state);
    ASSERT_TRUE(c) << c.error().text();
    change(*c);
    ASSERT_TRUE(config::Save(state, *c));
  }
  // Dereferences without a check, so a missing config aborts the test instead of failing it
  // cleanly.
  config::Config cfg() const { return *config::Load(state); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The ready line of `run`.
  std::string ready() const {
    return "Agent \"" + cfg().AgentName() + "\" à l'écoute sur " + addr() +
           ". Ctrl+C pour arrêter.\n";
  }
};

// Polls the child's error stream for up to 60 seconds.
bool waitErr(child& c, std::string_view what) {
  return testutil::WaitFor([&] { return has(c.err(), what); }, 60s);
}

TEST(ServiceExitTest, CodesAndTheirRecords) {
  // An empty record means the case must log nothing at all.
  const struct {
    base::Error err;
    int code;
    const char* record;  // "" for none
  } cases[] = {
      {errUpdateInstalled(), 3, "arrêt pour relance avec la nouvelle version"},
      {base::Errorf("arrêt : %w", errUpdateInstalled()), 3,
       "arrêt pour relance avec la nouvelle version"},
      {errRestartRequested(), 3, ""},
      {base::Errorf("%w", errRestartRequested()), 3, ""},
      {nullptr, 0, ""},
      {base::New("disque plein"), 1, "arrêt du service sur erreur"},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case, so records never carry over between cases.
    testing::recorder rec;
    EXPECT_EQ(serviceExit(rec.logger(), c.err), c.code) << c.err.text();
    auto records = rec.records();
    if (std::string_view(c.record).empty()) {
      EXPECT_TRUE(records.empty()) << rec.text();
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << rec.text();
    EXPECT_EQ(records[0].message, c.record);
    // Only the failure case logs at error level with the error under "erreur".
    if (c.code == 1) {
      EXPECT_EQ(records[0].level, logging::Level::kError);
      EXPECT_EQ(testing::recorder::attr(records[0], "erreur"), "disque plein");
    }
  }
}

// Where the service logs: the error stream and "agent.log" in the log folder, except
// for a NAS package without a log folder, which logs only to the file in the state
// folder's "logs".
TEST(ServiceLoggerTest, StreamsAndFileByPackage) {
  const struct {
    bool logs;        // the folders have a log folder
    const char* nas;  // QUILLBROOK_DSM or QUILLBROOK_QNAP set to "1", or none
    bool stream;
    const char* file;  // relative to the state folder, "" for none
  } cases[] = {
      {true, nullptr, true, "logs/agent.log"},
      {true, "QUILLBROOK_DSM", true, "logs/agent.log"},
      {false, "QUILLBROOK_DSM", false, "logs/agent.log"},
      {false, "QUILLBROOK_QNAP", false, "logs/agent.log"},
      {false, nullptr, true, ""},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    // A log folder is given only when the case asks for one.
    platform::Paths p{dir.Join("etat"), dir.Join("etat"), c.logs ? dir.Join("etat/logs") : "",
                      true};
    // Both markers are cleared first, so neither the outer environment nor an earlier case leaks
    // into this one.
    for (const char* v : {"QUILLBROOK_DSM", "QUILLBROOK_QNAP"})
      testutil::SetEnv(v, std::nullopt);
    if (c.nas) testutil::SetEnv(c.nas, "1");
    base::StringWriter stream;
    auto sl = serviceLogger(p, stream, logging::Level::kInfo);
    // Unset right after the call, since serviceLogger reads the markers only while building its
    // handlers.
    if (c.nas) testutil::SetEnv(c.nas, std::nullopt);
    ASSERT_TRUE(sl) << sl.error().text();
    // Below the Info level, so it must appear nowhere.
    sl->log.Debug("détail");
    sl->log.Info("agent démarré", {{"erreur", base::New("x")}});
    // Closed before the file is read, so everything logged is in it.
    sl->close();
    // Records come translated into the process's language.
    const std::string started(i18n::D("agent démarré"));
    EXPECT_EQ(has(stream.str(), started), c.stream) << stream.str();
    EXPECT_FALSE(has(stream.str(), "détail"));
    std::string file = std::string(c.file).empty() ? "" : readFile(p.state + "/" + c.file);
    EXPECT_EQ(has(file, started), !std::string(c.file).empty()) << c.file;
    if (!file.empty()) {
      // The file must begin with the UTF-8 byte order mark.
      EXPECT_EQ(file.rfind("\xEF\xBB\xBF", 0), 0u);
    }
  }
  // A log folder that cannot be made stops the service before it starts.
  base::TempDir dir;
  // A plain file where the log folder's parent should be makes MkdirAll fail.
  ASSERT_TRUE(base::WriteFile(dir.Join("fichier"), ""));
  platform::Paths p{dir.path(), dir.path(), dir.Join("fichier/logs"), true};
  base::StringWriter stream;
  EXPECT_FALSE(serviceLogger(p, stream, logging::Level::kInfo));
}

TEST(RunCommandTest, ServesOnLoopbackAndStopsOnEachSignal) {
  QB_REQUIRE_PROGRAM("ss");
  for (int sig : {SIGINT, SIGTERM}) {
    // Wine's console has no Ctrl+Break, the stop a SIGTERM stands for on Windows.
    if (sig == SIGTERM && testutil::UnderWine()) continue;
    agentDir a;
    child c({programPath(), "run", "--state-dir", a.state}, kEnv, a.dir);
    // Waits for the exact ready line, so stdout must hold nothing else.
    ASSERT_TRUE(testutil::WaitFor([&] { return c.out() == a.ready(); }, 60s)) << c.out() << c.err();
    auto ss = testutil::Run({"ss", "-ltnH"});
    // The trailing space keeps the address from matching a longer port with the same leading
    // digits.
    EXPECT_TRUE(has(ss.out, a.addr() + " ")) << ss.out;
    EXPECT_TRUE(has(c.err(), "msg=\"agent démarré\"")) << c.err();
    EXPECT_TRUE(has(c.err(), "adresse=" + a.addr()));
    EXPECT_TRUE(has(c.err(), "écoute limitée à la boucle locale : pas d'annonce mDNS"));
    c.signal(sig);
    EXPECT_EQ(c.wait(), 0) << c.err();
    EXPECT_TRUE(has(c.err(), "msg=\"arrêt demandé : fin des tâches en cours\"")) << c.err();
    EXPECT_TRUE(has(c.err(), "msg=\"agent arrêté\"")) << c.err();
    EXPECT_EQ(c.out(), a.ready());
  }
}

TEST(RunCommandTest, ASecondAgentOnThePortFailsToStart) {
  agentDir a;
  child first({programPath(), "run", "--state-dir", a.state}, kEnv, a.dir, "first");
  ASSERT_TRUE(testutil::WaitFor([&] { return first.out() == a.ready(); }, 60s)) << first.err();
  // Both commands exit 1: run through its "quillbrook run : " prefix, service through the error
  // record serviceExit logs.
  for (std::string cmd : {"run", "service"}) {
    agentDir b;
    b.edit([&](config::Config& c) { c.port = a.port; });
    auto r = testing::runProgram({cmd, "--state-dir", b.state});
    EXPECT_EQ(r.exit_code, 1) << cmd << r.err;
    std::string want = "écoute sur " + a.addr() + " impossible (un autre agent tourne déjà ?) : ";
    EXPECT_TRUE(has(r.err, want)) << r.err;
    EXPECT_TRUE(has(r.err, "address already in use")) << r.err;
    if (cmd == "run") {
      EXPECT_EQ(r.err.rfind("quillbrook run : " + want, 0), 0u) << r.err;
    } else {
      EXPECT_TRUE(has(r.err, "level=ERROR msg=\"arrêt du service sur erreur\"")) << r.err;
    }
  }
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

// The phone API speaks TLS 1.3 only, with the certificate whose key phones pin.
TEST(RunCommandTest, TLSOnePointThreeWithThePinnedKey) {
  QB_REQUIRE_PROGRAM("openssl");
  agentDir a;
  child c({programPath(), "run", "--state-dir", a.state}, kEnv, a.dir);
  ASSERT_TRUE(testutil::WaitFor([&] { return c.out() == a.ready(); }, 60s)) << c.err();
  // Hashes the DER public key of the served certificate; the first 64 hex characters of
  // sha256sum's output must equal the stored pin.
  auto pin = testutil::Shell(
      "openssl s_client -connect " + a.addr() +
      " -tls1_3 </dev/null 2>/dev/null | openssl x509 -pubkey -noout | openssl pkey -pubin "
      "-outform DER | sha256sum");
  ASSERT_EQ(pin.exit_code, 0) << pin.err;
  ASSERT_TRUE(a.cfg().public_keys);
  EXPECT_EQ(pin.out.substr(0, 64), a.cfg().public_keys->spki_sha256);
  // A TLS 1.2-only handshake must fail and send no certificate.
  auto old = testutil::Shell("openssl s_client -connect " + a.addr() + " -tls1_2 </dev/null");
  EXPECT_NE(old.exit_code, 0);
  EXPECT_FALSE(has(old.out, "BEGIN CERTIFICATE")) << old.out;
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err();
}

// An empty listen host listens on IPv6 and IPv4 at once. Inside a network namespace
// of its own with only the loopback interface, so that nothing is announced anywhere.
TEST(RunCommandTest, AnEmptyHostListensOnBothFamilies) {
  if (testutil::kWindows)
    GTEST_SKIP() << "the agent runs in a network namespace of its own, started by a Linux shell";
  QB_REQUIRE_PROGRAM("unshare");
  QB_REQUIRE_PROGRAM("openssl");
  // Skips where the sandbox forbids unsharing the network.
  if (testutil::Run({"unshare", "--net", "true"}).exit_code != 0) {
    GTEST_SKIP() << "cannot make network namespaces here";
  }
  // An empty host makes the agent listen on every address of both families.
  agentDir a("");
  std::string port = std::to_string(a.port);
  // The script brings loopback up, starts the agent, waits up to 600 × 0.1 s = 60 s for its ready
  // line (the dot in the grep matches the apostrophe), lists sockets, tries both loopback
  // families, then sends SIGINT and prints the exit status.
  std::string script =
      "ip link set lo up\n"
      "LC_ALL=fr_FR.UTF-8 '" +
      programPath() + "' run --state-dir '" + a.state + "' >'" + a.dir.Join("out") +
      "' 2>&1 &\n"
      "agent=$!\n"
      "for i in $(seq 600); do grep -q 'à l.écoute' '" +
      a.dir.Join("out") +
      "' && break; sleep 0.1; done\n"
      "ss -ltnH\n"
      "for h in 127.0.0.1 '[::1]'; do\n"
      "  openssl s_client -connect $h:" +
      port +
      " -tls1_3 </dev/null 2>/dev/null | grep -q 'BEGIN CERTIFICATE' && echo \"ok $h\"\n"
      "done\n"
      "kill -INT $agent; wait $agent; echo \"exit $?\"\n";
  auto r = testutil::Run({"unshare", "--net", "sh", "-c", script});
  // A dual-stack wildcard listener shows as "*:port" or "[::]:port" depending on the ss version.
  EXPECT_TRUE(has(r.out, "*:" + port) || has(r.out, "[::]:" + port)) << r.out;
  EXPECT_TRUE(has(r.out, "ok 127.0.0.1")) << r.out << readFile(a.dir.Join("out"));
  EXPECT_TRUE(has(r.out, "ok [::1]")) << r.out;
  EXPECT_TRUE(has(r.out, "exit 0")) << r.out << readFile(a.dir.Join("out"));
}

TEST(ServiceCommandTest, LogsToTheRotatedFileAndStopsCleanly) {
  agentDir a;
  child c({programPath(), "service", "--state-dir", a.state}, kEnv, a.dir);
  ASSERT_TRUE(waitErr(c, "msg=\"agent démarré\"")) << c.err();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err();
  // The rotated file lives under the state folder's "logs" when no log folder is configured.
  std::string log = readFile(base::JoinPath(a.state, "logs/agent.log"));
  EXPECT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_TRUE(has(log, "msg=\"agent démarré\"")) << log;
  EXPECT_TRUE(has(log, "msg=\"agent arrêté\"")) << log;
  EXPECT_TRUE(has(c.err(), "msg=\"agent arrêté\""));
  EXPECT_EQ(c.out(), "");
}

TEST(ModesTest, BadUsage) {
  // Each bad call must exit 2 and print its usage line.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"run", "de-trop"}, "Usage : quillbrook run [--state-dir DIR] [--verbose]"},
      {{"service", "--inconnue"}, "Usage : quillbrook service [--state-dir DIR]"},
  };
  for (const auto& [args, want] : cases) {
    base::TempDir dir;
    std::vector<std::string> all = args;
    // The state folder is appended after the bad arguments, so the usage error comes from them and
    // not from a missing folder.
    all.push_back("--state-dir=" + dir.path());
    auto r = testing::runProgram(all);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_TRUE(has(r.err, want)) << r.err;
    // The usage text includes the verbose flag's description.
    EXPECT_TRUE(has(r.err, "journal détaillé")) << r.err;
  }
}

TEST(ModesTest, KeysOfAnotherAgentStopTheStart) {
  agentDir a, b;
  // Each agent gets its own key set; b's is then replaced by a's.
  for (const agentDir* d : {&a, &b}) {
    auto p = platform::Resolve(d->state);
    ASSERT_TRUE(p);
    config::Config c = d->cfg();
    ASSERT_TRUE(config::LoadOrCreateKeys(*secrets::Default(*p), c));
  }
  std::string keysA = readFile(base::JoinPath(a.state, secrets::kKeysFile));
  ASSERT_FALSE(keysA.empty());
  // b's store now holds a's keys, which do not match b's config, so b must refuse to start.
  ASSERT_TRUE(secrets::Default(*platform::Resolve(b.state))->Save(keysA));
  auto r = testing::runProgram({"run", "--state-dir", b.state});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind(
                "quillbrook run : config: les clés enregistrées appartiennent à un autre agent", 0),
            0u)
      << r.err;
  EXPECT_TRUE(has(r.err, " ; restaurer la bonne clé avec « quillbrook import-key »\n")) << r.err;
}

#ifndef _WIN32
// The children file lists the main thread's child PIDs separated by spaces.
std::vector<std::string> childrenOf(pid_t pid) {
  std::string p = std::to_string(pid);
  auto f = base::Fields(readFile("/proc/" + p + "/task/" + p + "/children"));
  return std::vector<std::string>(f.begin(), f.end());
}
#endif

TEST(DockerCommandTest, SupervisesOneServiceChildAndForwardsTheStop) {
#ifdef _WIN32
  GTEST_SKIP() << "the Docker mode and the /proc it is watched through are Linux's";
#else
  agentDir a;
  std::vector<std::string> env = kEnv;
  env.push_back("QUILLBROOK_STATE_DIR=" + a.state);
  // The extra argument is ignored, since cmdDocker does not read its arguments.
  child c({programPath(), "docker", "ignoré"}, env, a.dir);
  ASSERT_TRUE(waitErr(c, "msg=\"agent démarré\"")) << c.err();
  auto kids = childrenOf(c.pid());
  ASSERT_EQ(kids.size(), 1u);
  std::string cmdline = readFile("/proc/" + kids[0] + "/cmdline");
  // cmdline is NUL-separated with a trailing NUL; the explicit length 9 (1 + 7 + 1) keeps the NULs
  // in the string literal.
  EXPECT_EQ(cmdline, programPath() + std::string("\0service\0", 9));
  std::string environ = readFile("/proc/" + kids[0] + "/environ");
  // Length 21 is 1 + 19 + 1: the variable is matched either between two entries or as the very
  // first entry.
  EXPECT_TRUE(has(environ, std::string("\0QUILLBROOK_DOCKER=1\0", 21)) ||
              environ.rfind("QUILLBROOK_DOCKER=1", 0) == 0);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err();
  EXPECT_TRUE(has(c.err(), "msg=\"agent arrêté\"")) << c.err();
  EXPECT_FALSE(has(c.err(), "relance de Fernhollow"));
#endif
}

// The service finds a release signed with the test's key on 127.0.0.1, puts the new
// program in place of its own file and stops asking to be started again.
TEST(ServiceCommandTest, SwapsInASignedReleaseThenAsksForARestart) {
  QB_REQUIRE_PROGRAM("openssl");
  QB_REQUIRE_PROGRAM("python3");
  agentDir a;
  base::TempDir keys, www, bin;
  std::string pem = keys.Join("release.pem");
  ASSERT_EQ(testutil::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem}).exit_code,
            0);
  auto der = testutil::Run({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"});
  ASSERT_GE(der.out.size(), 32u);
  // The last 32 bytes of an Ed25519 key's DER SubjectPublicKeyInfo are the raw public key.
  std::string verifyKey = base::Base64Encode(der.out.substr(der.out.size() - 32));

  const std::string release = "#!/bin/sh\necho nouvelle version\n";
  std::string key = update::Key("quillbrook");
  ASSERT_TRUE(base::MkdirAll(base::DirName(www.Join(key))));
  ASSERT_TRUE(base::WriteFile(www.Join(key), release));
  // Serial 171 is above the 170 the probe is given below, so the release counts as newer.
  base::Json m = {{"serial", 171}, {"version", "1.2.171"}};
  m["files"][key] = {{"sha256", base::Sha256Hex(release)},
                     {"size", static_cast<int64_t>(release.size())}};
  ASSERT_TRUE(base::WriteFile(www.Join("manifest.json"), base::DumpJSON(m)));
  // -rawin makes pkeyutl sign the manifest bytes themselves, as Ed25519 requires.
  ASSERT_EQ(testutil::Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in",
                           www.Join("manifest.json"), "-out", www.Join("manifest.json.sig")})
                .exit_code,
            0);
  auto server = httpclient::testpeers::StartFileServer(www.path());
  ASSERT_TRUE(server);
  a.edit([&](config::Config& c) {
    c.update_url = "http://127.0.0.1:" + std::to_string(server->port);
  });

  // A copy of the program that takes its update settings from the environment.
  const std::string suffix = testutil::kWindows ? ".exe" : "";
  // The probe is copied into a temporary folder, so the update replaces the copy and not the built
  // program.
  std::string exe = bin.Join("quillbrook" + suffix);
  std::string probe = readFile(std::string(QB_BINARY_DIR) + "/agent/update_probe" + suffix);
  ASSERT_FALSE(probe.empty());
  ASSERT_TRUE(base::WriteFile(exe, probe, 0755));
  std::vector<std::string> env = kEnv;
  env.push_back("QB_TEST_VERIFY_KEY=" + verifyKey);
  env.push_back("QB_TEST_SERIAL=170");
  child c({exe, "service", "--state-dir", a.state}, env, a.dir);
  // Exit 3 is the restart code serviceExit returns after an installed update.
  EXPECT_EQ(c.wait(), 3) << c.err();
  EXPECT_TRUE(has(c.err(), "msg=\"mise à jour installée\" version=1.2.171 série=171")) << c.err();
  EXPECT_TRUE(has(c.err(), "msg=\"arrêt pour relance avec la nouvelle version\"")) << c.err();
  EXPECT_EQ(readFile(exe), release);
  // The previous program is kept beside the new one with ".old" appended to its name.
  EXPECT_EQ(readFile(exe + ".old"), probe);
}

TEST(RunLocalTest, SetsUpTheStateFolderAndRunsTheAgentOnLoopback) {
  if (testutil::kWindows) GTEST_SKIP() << "scripts/run-local is a Linux shell script";
  QB_REQUIRE_PROGRAM("jq");
  base::TempDir dir;
  std::string state = dir.Join("var");
  // A port of its own instead of the default one.
  ASSERT_TRUE(base::MkdirAll(state, 0700));
  auto made = config::LoadOrCreate(state);
  ASSERT_TRUE(made);
  const int port = testutil::FreePort();
  // A free port, so the script's run does not depend on the default port being available.
  made->port = port;
  ASSERT_TRUE(config::Save(state, *made));
  child c({std::string(QB_SOURCE_DIR) + "/scripts/run-local", programPath(), state}, kEnv, dir);
  ASSERT_TRUE(testutil::WaitFor([&] { return has(c.out(), "Ctrl+C pour arrêter."); }, 60s))
      << c.out() << c.err();
  auto cfg = config::Load(state);
  ASSERT_TRUE(cfg);
  // run-local is expected to restrict listening to loopback and put the destination under the
  // state folder.
  EXPECT_EQ(cfg->listen_host, "127.0.0.1");
  EXPECT_EQ(cfg->dest_dir, base::JoinPath(state, "photos"));
  EXPECT_TRUE(has(c.out(), "à l'écoute sur 127.0.0.1:" + std::to_string(port))) << c.out();
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.err();
}

}  // namespace
}  // namespace agent
