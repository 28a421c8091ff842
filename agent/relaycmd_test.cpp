// The relay command of the built program against the fake relay over real TLS: its
// words and options, the password from a file, a pipe or a pseudo-terminal (never
// echoed), and a whole zone's life beside the running agent: switched on, confirmed,
// a phone's photo fetched and acknowledged, the phone revoked there, switched off.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agent/child_test.h"
#include "agent/relayglue.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "agent/testprog_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "ingest/testfixture.h"
#include "lan/devices.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "relay/links.h"
#include "relay/testing/fakerelay.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using relay::testing::FakeRelay;

bool has(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// Runs argv under a pseudo-terminal; once the prompt shows, types the password and a
// line end. The terminal's whole output (both streams) and the exit code.
const char kPtyScript[] = R"(
import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
out, sent = b"", False
while True:
    r, _, _ = select.select([fd], [], [], 60)
    if not r:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    out += data
    if not sent and "Mot de passe du compte du relais : ".encode() in out:
        os.write(fd, os.environ["QB_PASSWORD"].encode() + b"\n")
        sent = True
_, st = os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
sys.exit(os.waitstatus_to_exitcode(st))
)";

struct relayAgent {
  base::TempDir dir;
  std::string state = dir.Join("etat");
  platform::Paths paths = *platform::Resolve(state);
  config::Config cfg;
  std::shared_ptr<const crypto::AgentKeys> keys;
  std::unique_ptr<FakeRelay> relay;
  std::vector<std::string> env;

  relayAgent() {
    std::string why;
    relay = FakeRelay::Start(&why);
    if (!relay) {
      ADD_FAILURE() << why;
      return;
    }
    auto prepared = prepareAgent(paths);
    EXPECT_TRUE(prepared) << prepared.error().text();
    cfg = prepared->cfg;
    keys = prepared->keys;
    cfg.listen_host = "127.0.0.1";
    cfg.port = testutil::FreePort();
    EXPECT_TRUE(setDestination(paths, cfg, false, "", dir.Join("photos")));
    EXPECT_TRUE(config::Save(paths.config, cfg));
    env = {"QUILLBROOK_RELAY_URL=" + relay->URL(), "QUILLBROOK_RELAY_EXTRA_CA=" + relay->ca_file(),
           "QUILLBROOK_RELAY_EVERY=1s"};
  }

  // The program with the French texts and this agent's relay settings.
  testing::programStart start(std::vector<std::string> args) const {
    std::vector<std::string> full{args.front(), "--state-dir", state};
    full.insert(full.end(), args.begin() + 1, args.end());
    return testing::programCommand(full, testing::programPath(), env);
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    return start(std::move(args)).argv;
  }
  testutil::RunResult run(std::vector<std::string> args, int want,
                          const std::string& input = "") const {
    testing::programStart s = start(args);
    auto r = testutil::Run(s.argv, input, s.env);
    EXPECT_EQ(r.exit_code, want) << base::JoinStrings(args, " ") << "\n" << r.out << r.err;
    return r;
  }
  testutil::RunResult typed(std::vector<std::string> args, const std::string& password) const {
    std::vector<std::string> a = {"python3", "-c", kPtyScript};
    auto inner = argv(std::move(args));
    a.insert(a.end(), inner.begin(), inner.end());
    return testutil::Run(a, "", {"QB_PASSWORD=" + password});
  }
  std::optional<relay::Link> zone() const {
    auto z = relay::OpenLinks(base::JoinPath(state, kRelayLinksFile))->Profile(cfg.agent_id);
    return z ? *z : std::nullopt;
  }
  // The password the relay was last given at sign-up.
  std::string signupPassword() const {
    auto reqs = relay->RequestsTo("POST /v1/signup");
    if (reqs.empty()) return "<none>";
    auto j = base::ParseJSON(reqs.back().body);
    return j ? (*j).value("password", "") : "";
  }
};

#define RELAY_AGENT(a)           \
  QB_REQUIRE_PROGRAM("openssl"); \
  relayAgent a;                  \
  ASSERT_TRUE(a.relay)

TEST(RelayCommandTest, WordsStandAnywhereAndTheLastCounts) {
  RELAY_AGENT(a);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"relay", "off"}, 0, "Ce profil n'utilise plus le relais cloud.\n"},
      {{"relay", "--profile", "Principal", "off"},
       0,
       "Ce profil n'utilise plus le relais cloud.\n"},
      {{"relay", "on", "--profile", "", "off"}, 0, "Ce profil n'utilise plus le relais cloud.\n"},
      {{"relay", "check"},
       0,
       "Vérification demandée : le service récupère les photos en attente du relais dans 15 "
       "secondes au plus.\n"},
      {{"relay"},
       0,
       "Relais cloud : pas activé pour ce profil (quillbrook relay on --email ADRESSE).\n"},
      {{"relay", "off", "status"},
       0,
       "Relais cloud : pas activé pour ce profil (quillbrook relay on --email ADRESSE).\n"},
      {{"relay", "activer"}, 2, ""},
      {{"relay", "--inconnue", "off"}, 2, ""},
  };
  for (const Case& c : cases) {
    auto r = a.run(c.args, c.code);
    EXPECT_EQ(r.out, c.out) << base::JoinStrings(c.args, " ");
    if (c.code == 2) {
      EXPECT_TRUE(has(r.err,
                      "Usage : quillbrook relay [--state-dir DIR] [--profile P] [status | "
                      "on --email ADRESSE [--password-file F] | off | check]"))
          << r.err;
    }
  }
  // The check left its marker for the agent that is not running.
  EXPECT_TRUE(base::Exists(base::JoinPath(a.state, kRelayCheckFile)));
  auto r = a.run({"relay", "--profile", "Zoé"}, 1);
  EXPECT_EQ(r.err, "quillbrook relay : config: profil inconnu : \"Zoé\"\n");
}

TEST(RelayCommandTest, ThePasswordFromAFileAPipeOrNowhere) {
  RELAY_AGENT(a);
  auto r = a.run({"relay", "on"}, 1);
  EXPECT_EQ(r.err, "quillbrook relay : --email obligatoire\n");
  // An empty pipe: nothing to read.
  r = a.run({"relay", "on", "--email", "lea@example.org"}, 1, "");
  EXPECT_EQ(r.err,
            "quillbrook relay : mot de passe attendu sur l'entrée standard (ou --password-file)\n");
  EXPECT_EQ(a.signupPassword(), "<none>");

  // A file: its line ends go, the spaces before them stay.
  const std::string file = a.dir.Join("mdp");
  ASSERT_TRUE(base::WriteFile(file, "secret du relais \r\n\r\n"));
  r = a.run({"relay", "on", "--email", "lea@example.org", "--password-file", file}, 0);
  EXPECT_EQ(a.signupPassword(), "secret du relais ");
  EXPECT_EQ(r.out,
            "Relais cloud : en attente de confirmation ; ouvrir l'e-mail envoyé à lea@example.org "
            "et cliquer sur le lien.\n");
  r = a.run({"relay", "on", "--password-file", a.dir.Join("absent"), "--email", "x@example.org"},
            1);
  EXPECT_TRUE(r.err.starts_with("quillbrook relay : ")) << r.err;

  // A pipe: its first line, the last one even without a line end.
  a.run({"relay", "on", "--email", "noe@example.org"}, 0, "ligne un\r\nligne deux\n");
  EXPECT_EQ(a.signupPassword(), "ligne un");
  a.run({"relay", "on", "--email", "ines@example.org"}, 0, "sans fin de ligne");
  EXPECT_EQ(a.signupPassword(), "sans fin de ligne");

  // A wrong password for an address already signed up.
  r = a.run({"relay", "on", "--email", "lea@example.org"}, 1, "pas le bon\n");
  EXPECT_EQ(r.err,
            "quillbrook relay : mot de passe incorrect pour ce compte du relais (« Mot de passe "
            "oublié ? » sur le site du relais)\n");
}

TEST(RelayCommandTest, AZoneBesideTheRunningAgent) {
  RELAY_AGENT(a);
  QB_REQUIRE_PROGRAM("python3");
  QB_REQUIRE_PROGRAM("age");
  // A phone of the main profile, paired before the agent starts.
  lan::Device phone;
  {
    auto reg = lan::OpenDevices(base::JoinPath(a.state, lan::kDevicesFileName));
    ASSERT_TRUE(reg);
    reg->SetTokenKey(a.keys->TokenKey());
    auto code = reg->NewPairCodeFor("");
    ASSERT_TRUE(code);
    auto p = reg->Pair(code->code, "Pixel de Léa");
    ASSERT_TRUE(p);
    phone = p->device;
  }
  testing::programStart run = a.start({"run"});
  testing::child agent(run.argv, run.env, a.dir, "agent");
  ASSERT_TRUE(
      testutil::WaitFor([&] { return base::Exists(base::JoinPath(a.state, "agent.db")); }, 60s));

  // Switched on with the password typed on a terminal, which never shows it (the
  // terminal is a Linux pseudo-terminal: on Windows the password comes through a pipe).
  auto r = testutil::kWindows
               ? a.run({"relay", "on", "--email", "lea@example.org"}, 0, "un mot de passe tapé\n")
               : a.typed({"relay", "on", "--email", "lea@example.org"}, "un mot de passe tapé");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "un mot de passe tapé")) << r.out;
  if (!testutil::kWindows) {
    EXPECT_TRUE(has(r.out, "Mot de passe du compte du relais : ")) << r.out;
  }
  EXPECT_TRUE(has(r.out,
                  "Relais cloud : en attente de confirmation ; ouvrir l'e-mail envoyé à "
                  "lea@example.org et cliquer sur le lien."))
      << r.out;
  EXPECT_EQ(a.signupPassword(), "un mot de passe tapé");

  // Confirmed: the running agent's fetcher opens the zone by itself.
  a.relay->ConfirmEmail("lea@example.org");
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto z = a.zone();
        return z && !z->Token.empty();
      },
      30s))
      << agent.err();
  const std::string account = a.zone()->AccountID;

  // A photo the phone left on the relay is filed and acknowledged.
  const std::string id = protocol::NewUUID();
  const std::string content = ingest::testing_::Content(5000, 3);
  const std::string plain = a.dir.Join("item.env"), sealed = a.dir.Join("item.age");
  ASSERT_TRUE(base::WriteFile(
      plain, protocol::EncodeEnvelopeHeader(ingest::testing_::HeaderFor(content, id)) + content));
  auto s = testutil::Run({"age", "-r", a.keys->Recipient(), "-o", sealed, plain});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  a.relay->AddItem(account, phone.ID, *base::ReadFile(sealed), id);
  ASSERT_TRUE(testutil::WaitFor([&] { return a.relay->Acked(id); }, 30s)) << agent.err();
  bool filed = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.dir.Join("photos"))) {
    if (e.is_regular_file() && base::ReadFile(e.path().string()).value_or("") == content)
      filed = true;
  }
  EXPECT_TRUE(filed);

  // The status shows the zone and the fetcher's last pass.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return has(a.run({"relay"}, 0).out, "; 1 récupérée(s), 0 en attente.\n"); }, 30s));
  auto lines = base::Split(a.run({"relay", "status"}, 0).out, "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Relais cloud : actif, compte lea@example.org (zone " + account + ").");
  EXPECT_TRUE(lines[1].starts_with("Dernier passage : ")) << lines[1];
  EXPECT_EQ(lines[2],
            "Important : sauvegarder la clé de secours (quillbrook export-key) ; sans elle, les "
            "photos en attente sur le relais seraient perdues si l'ordinateur était réinstallé.");

  // A check from the command line leaves the marker, which the agent's fetcher takes.
  a.run({"relay", "check"}, 0);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return !base::Exists(base::JoinPath(a.state, kRelayCheckFile)); }, 30s));

  // Revoking the phone revokes it on the relay too.
  a.run({"revoke", "Pixel de Léa"}, 0);
  EXPECT_EQ(a.relay->Revoked(account), std::vector<std::string>{phone.ID});

  // Switched off: the zone is gone, and so is it from the status.
  EXPECT_EQ(a.run({"relay", "off"}, 0).out, "Ce profil n'utilise plus le relais cloud.\n");
  EXPECT_FALSE(a.zone());
  EXPECT_EQ(a.run({"relay"}, 0).out,
            "Relais cloud : pas activé pour ce profil (quillbrook relay on --email ADRESSE).\n");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace
}  // namespace agent
