// The recovery key against real peers: Debian's age opens what export-key writes and
// writes what import-key reads, a restored agent serves a phone paired with the
// original one, and a restore that fails half-way leaves the agent as it was.
#include "agent/keybackup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "agent/child_test.h"
#include "agent/controller.h"
#include "agent/terminal_test.h"
#include "agent/testprog_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/keys.h"
#include "ingest/destination.h"
#include "ingest/testfixture.h"
#include "lan/devices.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "secrets/store.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::child;
using testing::onTerminal;
using testing::programPath;
using testing::runProgram;

// The shared passphrase is well above the 12-code-point minimum and has inner spaces and a
// non-ASCII letter, so its bytes must pass unchanged through files, pipes and the terminal.
// passFile writes it by default, and onTerminal types it.
const std::string kPass = "ma phrase très secrète";

// Checks for a substring, so a test can look for one message in a command's output without pinning
// the whole text.
bool has(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// A state folder with a configuration and keys.
struct agentState {
  // Members are initialized in declaration order, so dir must come before p, whose initializer
  // calls dir.Join.
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));

  // withKeys false gives a configured agent that has never made a key set. The "no keys" refusal
  // and the restore onto a fresh computer need that state. The configuration is saved in both
  // cases, so the folder always counts as configured.
  explicit agentState(bool withKeys = true) {
    EXPECT_TRUE(p.MkdirAll());
    auto cfg = config::LoadOrCreate(p.config);
    if (withKeys) {
      EXPECT_TRUE(config::LoadOrCreateKeys(*secrets::Default(p), *cfg));
    }
    EXPECT_TRUE(config::Save(p.config, *cfg));
  }
  // Rereads the saved configuration on every call, so assertions see what a command wrote to disk
  // rather than a copy held by the test.
  config::Config cfg() const { return *config::Load(p.config); }
  std::string file(std::string_view name) const { return base::JoinPath(p.config, name); }
  std::string passFile(const std::string& pass = kPass) const {
    // The name comes from the passphrase's hash, so different passphrases get separate files in
    // one folder and the same passphrase rewrites its own file. The trailing CRLF checks that
    // readPassphrase cuts line ends.
    std::string f = dir.Join("phrase-" + std::to_string(std::hash<std::string>{}(pass)));
    EXPECT_TRUE(base::WriteFile(f, pass + "\r\n", 0600));
    return f;
  }
  // The Result is dereferenced without a check, so call this only once the state folder has keys.
  std::shared_ptr<const crypto::AgentKeys> keys() const {
    return *config::LoadKeys(*secrets::Default(p));
  }
  // A phone paired in the registry; its token.
  std::string pairPhone(std::string_view profile = "") const {
    // Opens the same devices.db that hasActiveDevices reads. The registry gets this agent's token
    // key before pairing, so the token belongs to this key set.
    auto reg = lan::OpenDevices(base::JoinPath(p.state, "devices.db"));
    EXPECT_TRUE(reg);
    reg->SetTokenKey(keys()->TokenKey());
    // An empty profile is the main profile. BackupExtraTest shows such a phone mapped to "".
    auto code = reg->NewPairCodeFor(profile);
    auto paired = reg->Pair(code->code, "Pixel");
    EXPECT_TRUE(paired) << paired.error().text();
    (void)reg->Close();
    return paired->token;
  }
  // Every file of the configuration folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    auto entries = base::ReadDir(p.config);
    for (const auto& e : *entries) {
      if (e.is_regular()) out[e.name] = *base::ReadFile(base::JoinPath(p.config, e.name));
    }
    return out;
  }
};

// The key record inside a recovery-key file, decrypted by age.
base::Json ageOpen(const std::string& file, const std::string& pass, const base::TempDir& d) {
  // The random suffix keeps repeated decryptions in one folder from overwriting each other.
  // onTerminal types the passphrase because age asks for it on a terminal.
  const std::string plain = d.Join("clair-" + base::RandomSuffix());
  auto r = onTerminal({"age", "-d", "-o", plain, file}, pass);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto text = base::ReadFile(plain);
  // Returns a null JSON on any failure, so the caller's is_object assertion fails instead of
  // reading a missing value.
  if (!text) return nullptr;
  auto j = base::ParseJSON(*text);
  return j ? *j : nullptr;
}

TEST(ExportKeyCommandTest, AgeOpensTheFileAndItHoldsTheAgentsKeys) {
  if (testutil::kWindows) GTEST_SKIP() << "the terminal is a Linux pseudo-terminal (python3's)";
  QB_REQUIRE_PROGRAM("python3");
  QB_REQUIRE_PROGRAM("age");
  QB_REQUIRE_PROGRAM("age-keygen");
  QB_REQUIRE_PROGRAM("openssl");
  agentState a;
  const std::string out = a.dir.Join("cle.age");
  // Typed twice on the terminal, without echo.
  auto r = onTerminal({programPath(), "export-key", "--state-dir", a.p.config, out}, kPass);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Phrase de passe : ")) << r.out;
  EXPECT_TRUE(has(r.out, "Encore une fois : ")) << r.out;
  // The typed text is never echoed, so the passphrase must not appear anywhere in the terminal
  // output.
  EXPECT_FALSE(has(r.out, kPass)) << r.out;
  EXPECT_TRUE(has(r.out, "Clé de secours exportée dans " + out + ".")) << r.out;
  EXPECT_EQ(base::Stat(out)->st_mode & 0777, 0600u);
  // After a successful export the configuration records when the key was exported.
  EXPECT_TRUE(a.cfg().key_exported_at);

  base::Json rec = ageOpen(out, kPass, a.dir);
  ASSERT_TRUE(rec.is_object());
  const config::Config cfg = a.cfg();
  EXPECT_EQ(rec.value("agent_id", ""), cfg.agent_id);
  // With only the main profile, makeBackupExtra gives an empty string, and the record then has no
  // "extra" field at all.
  EXPECT_FALSE(rec.contains("extra"));  // the main profile alone
  // age-keygen -y derives the public recipient from the secret identity. Equality shows that the
  // exported identity is the one whose recipient the configuration publishes.
  auto recipient = testutil::Run({"age-keygen", "-y"}, rec.value("age_identity", "") + "\n");
  EXPECT_EQ(base::TrimSpace(recipient.out), cfg.public_keys->age_recipient);
  base::TempDir d;
  // The TLS key is stored as base64 PKCS#8 DER. openssl writes its public key as DER
  // SubjectPublicKeyInfo, and sha256sum prints 64 hex digits followed by the file name, so the
  // first 64 characters are the pin to compare with spki_sha256.
  ASSERT_TRUE(
      base::WriteFile(d.Join("k.der"), *base::Base64Decode(rec.value("tls_key_pkcs8", ""))));
  auto pin = testutil::Shell("openssl pkey -inform DER -in '" + d.Join("k.der") +
                             "' -pubout -outform DER | sha256sum");
  EXPECT_EQ(pin.out.substr(0, 64), cfg.public_keys->spki_sha256);

  // The settings page's export (the controller's) holds the same record.
  ctlBackup viaCtl = localController(a.p, false, nullptr, "").ExportKey(kPass);
  ASSERT_FALSE(viaCtl.Err) << viaCtl.Err.text();
  ASSERT_TRUE(base::WriteFile(d.Join("ctl.age"), viaCtl.File));
  base::Json viaCtlRec = ageOpen(d.Join("ctl.age"), kPass, d);
  ASSERT_TRUE(viaCtlRec.is_object());
  // The two exports are made at different moments, so created_at is the only field expected to
  // differ. Both copies drop it before comparing.
  viaCtlRec.erase("created_at");
  rec.erase("created_at");
  EXPECT_EQ(viaCtlRec, rec);
}

TEST(ExportKeyCommandTest, RefusalsAndReplacing) {
  agentState a;
  const std::string out = a.dir.Join("cle.age");
  const std::string pf = a.passFile();
  // The existing file is 0644 so that the --force run below can be seen to tighten the mode to
  // owner-only.
  ASSERT_TRUE(base::WriteFile(out, "ancienne", 0644));

  // An existing file, before any passphrase is asked (standard input is empty).
  auto r = runProgram({"export-key", "--state-dir", a.p.config, out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillbrook export-key : " + out + " existe déjà (--force pour le remplacer)\n");

  // With --force the old file, readable by all, is replaced by an owner-only one.
  r = runProgram(
      {"export-key", "--state-dir", a.p.config, "--force", "--passphrase-file", pf, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (!testutil::kWindows) {
    EXPECT_EQ(base::Stat(out)->st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(base::ReadFile(out)->starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));
  // a.dir holds the state folder "etat", the passphrase file and cle.age. Three entries means
  // nothing else, such as a partial copy, is left behind.
  EXPECT_EQ(base::ReadDir(a.dir.path())->size(), 3u);  // no temporary copy left

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  agentState noKeys(false);
  base::TempDir empty;
  // "onze-caract" has 11 characters, one below the minimum. "empty stdin" gives no
  // --passphrase-file and empty piped input. "no keys" uses a configured folder without a key set.
  // "not configured" points at a folder that does not exist.
  const Case cases[] = {
      {"short",
       {"--passphrase-file", a.passFile("onze-caract")},
       "",
       "phrase de passe trop courte (au moins 12 caractères)"},
      {"empty stdin",
       {},
       "",
       "phrase de passe attendue sur l'entrée standard (ou --passphrase-file)"},
      {"no keys",
       {"--state-dir", noKeys.p.config, "--passphrase-file", pf},
       "",
       "aucune clé à exporter : l'agent n'a jamais démarré (« quillbrook install » ou « "
       "quillbrook run »)"},
      {"not configured",
       {"--state-dir", empty.Join("x")},
       "",
       "agent pas encore configuré (" + empty.Join("x") +
           ") : lancer d'abord « quillbrook install » (ou « quillbrook run »)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"export-key"};
    // A case that sets its own --state-dir keeps it, and every other case gets a's folder. That
    // way only the cause under test differs from a working export.
    if (tc.args.empty() || tc.args[0] != "--state-dir") {
      args.insert(args.end(), {"--state-dir", a.p.config});
    }
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    args.push_back(a.dir.Join("nouvelle.age"));
    // programCommand returns the argv and environment, so the case's input can be fed on standard
    // input, which runProgram above did not take.
    testing::programStart s = testing::programCommand(args);
    auto res = testutil::Run(s.argv, tc.input, s.env);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_TRUE(has(res.err, "quillbrook export-key : " + tc.err + "\n")) << res.err;
    // No refusal may leave the output file, even a partial one.
    EXPECT_FALSE(base::Exists(a.dir.Join("nouvelle.age")));
  }
}

TEST(PassphraseTest, FileAndStandardInput) {
  base::TempDir d;
  base::StringWriter prompts;
  // Only the line ends at the end are cut. From "  avec espaces  \r\n\r\n" both CRLFs go, and the
  // leading and trailing spaces stay part of the passphrase. confirm asks nothing twice when the
  // passphrase comes from a file.
  ASSERT_TRUE(base::WriteFile(d.Join("p"), "  avec espaces  \r\n\r\n"));
  EXPECT_EQ(*readPassphrase(d.Join("p"), prompts, true), "  avec espaces  ");
  EXPECT_FALSE(readPassphrase(d.Join("absent"), prompts, false));

  struct Case {
    std::string input;
    std::string want;  // "" : the error
  };
  // Only the first line is read: "ligne\r\nreste\n" gives "ligne" with the CR cut. Input without a
  // newline is taken whole. A lone "\n" gives an empty passphrase, because the length check is
  // separate (checkPassphrase). Empty input is an error, which "!" marks.
  for (const Case& tc : {Case{"ligne\r\nreste\n", "ligne"}, Case{"sans fin", "sans fin"},
                         Case{"\n", ""}, Case{"", "!"}}) {
    int fds[2];
#ifdef _WIN32
    // Binary mode keeps the Windows pipe from translating CRLF, so both platforms see the same
    // bytes.
    ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
    ASSERT_EQ(::pipe(fds), 0);
#endif
    ASSERT_TRUE(base::WriteAll(fds[1], tc.input));
    ::close(fds[1]);
    auto got = readPassphrase("", prompts, true, fds[0]);
    if (tc.want == "!") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "phrase de passe attendue sur l'entrée standard (ou --passphrase-file)");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, tc.want);
      if (tc.input.starts_with("ligne")) {
        char rest[16];
        // "reste\n" is 6 bytes. Reading exactly 6 shows that readPassphrase consumed only up to
        // the first newline and buffered nothing past it.
        EXPECT_EQ(::read(fds[0], rest, sizeof rest), 6);  // the next line is left unread
      }
    }
    ::close(fds[0]);
  }
  EXPECT_EQ(prompts.str(), "");  // no prompt when the input is not a terminal
}

TEST(PassphraseTest, TheTwoTypedTextsMustAgree) {
  if (testutil::kWindows) GTEST_SKIP() << "the terminal is a Linux pseudo-terminal (python3's)";
  QB_REQUIRE_PROGRAM("python3");
  agentState a;
  // The terminal answers differently the second time.
  auto r = testutil::Run(
      {"python3", "-c",
       "import os, pty, select, sys\n"
       "pid, fd = pty.fork()\n"
       "if pid == 0:\n"
       "    os.execvp(sys.argv[1], sys.argv[1:])\n"
       "out, answers = b'', [b'premiere phrase longue\\n', b'seconde phrase longue\\n']\n"
       "while True:\n"
       "    r, _, _ = select.select([fd], [], [], 60)\n"
       "    try:\n"
       "        data = os.read(fd, 4096) if r else b''\n"
       "    except OSError:\n"
       "        data = b''\n"
       "    if not data:\n"
       "        break\n"
       "    out += data\n"
       "    if out.endswith((b'Phrase de passe : ', b'Encore une fois : ')) and answers:\n"
       "        os.write(fd, answers.pop(0))\n"
       "_, st = os.waitpid(pid, 0)\n"
       "sys.stdout.write(out.decode())\n"
       "sys.exit(os.waitstatus_to_exitcode(st))\n",
       programPath(), "export-key", "--state-dir", a.p.config, a.dir.Join("k.age")},
      "", {"LC_ALL=fr_FR.UTF-8"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "quillbrook export-key : les deux saisies diffèrent")) << r.out;
  // A mismatch must stop the export before any file is written.
  EXPECT_FALSE(base::Exists(a.dir.Join("k.age")));
}

// A key record written here, encrypted by Debian's age to a passphrase.
struct outsideBackup {
  // A fresh UUID, so the record differs from every agentState's agent and importing it counts as
  // restoring another agent.
  std::string agentID = protocol::NewUUID();
  std::string recipient;
  std::string file;
};

// Builds a record without the program, with the fields the export writes (v, agent_id,
// age_identity, tls_key_pkcs8). The identity is the AGE-SECRET-KEY- line of age-keygen, and the
// TLS key is a new P-256 key as base64 PKCS#8 DER. age then encrypts it with a passphrase (-p) in
// armoured form (-a).
outsideBackup ageBackup(const base::TempDir& d, const std::string& pass) {
  outsideBackup b;
  auto gen = testutil::Run({"age-keygen"});
  std::string identity;
  for (const auto& line : base::Split(gen.out, "\n")) {
    if (line.starts_with("AGE-SECRET-KEY-")) identity = std::string(line);
  }
  b.recipient = std::string(base::TrimSpace(testutil::Run({"age-keygen", "-y"}, identity).out));
  auto der = testutil::Shell(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkcs8 -topk8 "
      "-nocrypt -outform DER | base64 -w0");
  base::Json rec = {{"v", 1},
                    {"agent_id", b.agentID},
                    {"age_identity", identity},
                    {"tls_key_pkcs8", std::string(base::TrimSpace(der.out))}};
  const std::string plain = d.Join("record.json");
  EXPECT_TRUE(base::WriteFile(plain, base::DumpJSON(rec), 0600));
  b.file = d.Join("dehors.age");
  auto r = onTerminal({"age", "-p", "-a", "-o", b.file, plain}, pass);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return b;
}

TEST(ImportKeyCommandTest, AFileMadeByAgeImportsAndBadOnesChangeNothing) {
  QB_REQUIRE_PROGRAM("python3");
  QB_REQUIRE_PROGRAM("age");
  QB_REQUIRE_PROGRAM("age-keygen");
  QB_REQUIRE_PROGRAM("openssl");
  base::TempDir d;
  outsideBackup b = ageBackup(d, kPass);
  const std::string armored = *base::ReadFile(b.file);

  // The work factor raised past the limit in the file's header, armour redone.
  auto raised = testutil::Run(
      {"python3", "-c",
       "import base64, re, sys\n"
       "lines = open(sys.argv[1]).read().strip().split('\\n')\n"
       "raw = base64.b64decode(''.join(lines[1:-1]))\n"
       "raw = re.sub(rb'(-> scrypt \\S+) \\d+', rb'\\1 21', raw, count=1)\n"
       "b = base64.b64encode(raw).decode()\n"
       "print(lines[0]); [print(b[i:i+64]) for i in range(0, len(b), 64)]; print(lines[-1])\n",
       b.file});
  ASSERT_EQ(raised.exit_code, 0) << raised.err;
  ASSERT_TRUE(has(raised.out, "BEGIN AGE"));

  agentState a;
  a.pairPhone();  // so that another agent's key is refused without --force
  const std::string dest = a.dir.Join("photos");
  {
    auto cfg = a.cfg();
    cfg.dest_dir = dest;
    ASSERT_TRUE(ingest::InitDestination(dest, cfg.agent_id, false));
    ASSERT_TRUE(config::Save(a.p.config, cfg));
  }
  const auto before = a.files();
  const std::string marker = *base::ReadFile(base::JoinPath(dest, ingest::kMarkerName));

  const std::string bad = a.dir.Join("mauvais.age");
  struct Case {
    const char* name;
    std::string content;
    std::string pass;
    std::string err;
  };
  const std::string notOurs = bad + " n'est pas une clé de secours Fernhollow";
  // Each case must fail with exit code 1 and leave the configuration files and the marker
  // unchanged. A wrong passphrase is reported apart from a damaged or foreign file.
  const Case cases[] = {
      {"wrong passphrase", armored, "une autre phrase", "phrase de passe incorrecte"},
      {"truncated", armored.substr(0, armored.size() / 2), kPass, notOurs},
      {"another format", "{\"agent_id\":\"x\"}\n", kPass, notOurs},
      {"work factor", raised.out, kPass, notOurs},
      {"another agent", armored, kPass,
       "cette sauvegarde est celle d'un autre agent, et des appareils sont appairés avec l'agent "
       "actuel : relancer avec --force pour le remplacer (ces appareils devront être "
       "réappairés)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(base::WriteFile(bad, tc.content));
    auto r = runProgram(
        {"import-key", "--state-dir", a.p.config, "--passphrase-file", a.passFile(tc.pass), bad});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "quillbrook import-key : " + tc.err + "\n");
    EXPECT_EQ(a.files(), before);
    EXPECT_EQ(*base::ReadFile(base::JoinPath(dest, ingest::kMarkerName)), marker);
  }

  // With --force it replaces the agent, and the photos folder follows it.
  auto r = runProgram({"import-key", "--state-dir", a.p.config, "--force", "--passphrase-file",
                       a.passFile(), b.file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Destination " + dest + " reprise par l'agent restauré.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Clé restaurée : agent " + b.agentID + ".")) << r.out;
  EXPECT_EQ(a.cfg().agent_id, b.agentID);
  EXPECT_EQ(a.cfg().public_keys->age_recipient, b.recipient);
  EXPECT_EQ(a.keys()->Recipient(), b.recipient);
  // The marker's owner now matches the restored agent ID.
  EXPECT_EQ(*ingest::MarkerOwner(dest), b.agentID);

  // A computer where the agent never ran: the configuration is made, then restored.
  agentState fresh(false);
  // Removing agent.json leaves no configuration at all. The restore must create one before storing
  // the key set.
  ASSERT_TRUE(base::Remove(fresh.file("agent.json")));
  r = runProgram(
      {"import-key", "--state-dir", fresh.p.config, "--passphrase-file", fresh.passFile(), b.file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fresh.cfg().agent_id, b.agentID);
  EXPECT_EQ(fresh.keys()->AgentID(), b.agentID);
}

// The extra record: what export puts in it and what a restore takes from it.
TEST(BackupExtraTest, ProfilesAndDevicesGoAndCome) {
  agentState a;
  // With only the main profile and its default name, there is nothing extra to save.
  EXPECT_EQ(makeBackupExtra(a.p), "");  // the main profile alone: no record
  auto cfg = a.cfg();
  cfg.main_profile_name = "Maison";
  // language and console_hash are set so the test can check that fields beyond the name travel in
  // the record too.
  auto lea = *cfg.AddProfile("Léa", "S-1-5-21-9", "PC\\lea");
  lea.language = "de";
  lea.console_hash = "h";
  ASSERT_TRUE(cfg.UpdateProfile(lea));
  ASSERT_TRUE(config::Save(a.p.config, cfg));
  // A profile alone gives a record, but with no registry file it has no "devices" key.
  EXPECT_EQ(makeBackupExtra(a.p).find("\"devices\""), std::string::npos);  // no registry

  auto reg = lan::OpenDevices(base::JoinPath(a.p.state, "devices.db"));
  ASSERT_TRUE(reg);
  reg->SetTokenKey(a.keys()->TokenKey());
  auto pair = [&](std::string_view profile) {
    return reg->Pair(reg->NewPairCodeFor(profile)->code, "Téléphone")->device;
  };
  // Four phones are paired: main, Léa's, one revoked below and one unassigned. Only two appear in
  // the record, so revoked and unassigned phones are left out. The main phone maps to "".
  lan::Device mainPhone = pair(""), leaPhone = pair(lea.id), gone = pair(lea.id);
  (void)pair(lan::kUnassignedProfile);
  ASSERT_TRUE(reg->Revoke(gone.ID));
  (void)reg->Close();

  const std::string extra = makeBackupExtra(a.p);
  auto j = base::ParseJSON(extra);
  ASSERT_TRUE(j) << extra;
  EXPECT_EQ((*j)["main_profile_name"], "Maison");
  EXPECT_EQ((*j)["profiles"].size(), 1u);
  EXPECT_EQ((*j)["profiles"][0]["owner_name"], "PC\\lea");
  EXPECT_EQ((*j)["profiles"][0]["console_hash"], "h");
  EXPECT_EQ((*j)["devices"].size(), 2u);
  EXPECT_EQ((*j)["devices"][mainPhone.ID], "");
  EXPECT_EQ((*j)["devices"][leaPhone.ID], lea.id);

  // Into another configuration: its own main name stays, a profile it has stays its own.
  config::Config other;
  other.agent_id = protocol::NewUUID();
  other.main_profile_name = "Bureau";
  // other keeps its own main name "Bureau" and gains Léa's profile with its language, so the count
  // of profiles added is 1.
  auto added = applyBackupExtra(other, extra);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(other.main_profile_name, "Bureau");
  EXPECT_EQ(other.profiles.size(), 1u);
  EXPECT_EQ(other.profiles[0].language, "de");
  EXPECT_EQ(other.restored_devices.size(), 2u);
  // After a rename, applying the record again adds nothing and keeps "Léa B". The existing profile
  // is therefore not matched by name, and its local edits win.
  other.profiles[0].name = "Léa B";
  EXPECT_EQ(*applyBackupExtra(other, extra), 0);
  EXPECT_EQ(other.profiles[0].name, "Léa B");
  config::Config unnamed;
  unnamed.agent_id = protocol::NewUUID();
  // A configuration with no main profile name takes the saved one.
  ASSERT_TRUE(applyBackupExtra(unnamed, extra));
  EXPECT_EQ(unnamed.main_profile_name, "Maison");

  // No record changes nothing; a broken one, or one whose profile the configuration
  // could not load, changes nothing and says why.
  config::Config kept = other;
  EXPECT_EQ(*applyBackupExtra(kept, ""), 0);
  EXPECT_EQ(config::Encode(kept), config::Encode(other));
  // The broken records are a non-object, a profile with only an id, and a device mapped to a
  // number. Each must return an error and leave kept encoded exactly as before.
  for (std::string broken : {std::string("[1]"), std::string("{\"profiles\":[{\"id\":\"x\"}]}"),
                             std::string("{\"devices\":{\"a\":1}}")}) {
    EXPECT_FALSE(applyBackupExtra(kept, broken)) << broken;
    EXPECT_EQ(config::Encode(kept), config::Encode(other)) << broken;
  }
}

TEST(ActiveDevicesTest, OnlyActivePhonesCount) {
  agentState a;
  EXPECT_FALSE(hasActiveDevices(a.p));  // no registry
  auto reg = lan::OpenDevices(base::JoinPath(a.p.state, "devices.db"));
  ASSERT_TRUE(reg);
  (void)reg->Close();
  EXPECT_FALSE(hasActiveDevices(a.p));
  reg = lan::OpenDevices(base::JoinPath(a.p.state, "devices.db"));
  reg->SetTokenKey(a.keys()->TokenKey());
  // A paired phone counts while it is active, and once revoked it no longer does.
  auto phone = reg->Pair(reg->NewPairCodeFor("")->code, "Pixel");
  EXPECT_TRUE(hasActiveDevices(a.p));
  ASSERT_TRUE(reg->Revoke(phone->device.ID));
  (void)reg->Close();
  EXPECT_FALSE(hasActiveDevices(a.p));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(a.p.state, "devices.db"), "pas une base"));
  // A file that cannot be read as a registry counts as having phones.
  EXPECT_TRUE(hasActiveDevices(a.p));  // unreadable: assume phones
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// A restore that fails part-way, on a small file system of its own (a mount namespace
// of a child shell), leaves the old key set and configuration byte for byte: the disk
// full before the keys are written, full after the keys but before the larger
// configuration, or read-only.
TEST(ImportKeyCommandTest, AFailingStepLeavesTheOldPair) {
  if (testutil::kWindows)
    GTEST_SKIP() << "the small file system is a tmpfs in a mount namespace, Linux's";
  QB_REQUIRE_PROGRAM("unshare");
  // unshare -m can fail without privileges or in some containers, so the test probes it and skips
  // instead of failing.
  if (testutil::Run({"unshare", "-m", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  agentState other;
  // The backup comes from another agent. --force is passed below, so that refusal is never the
  // failure under test.
  ctlBackup b = localController(other.p, false, nullptr, "").ExportKey(kPass);
  ASSERT_FALSE(b.Err) << b.Err.text();
  const std::string backup = other.dir.Join("autre.age");
  ASSERT_TRUE(base::WriteFile(backup, b.File));
  const std::string pf = other.passFile();

  agentState a;
  {
    // A configuration of several pages, so that it needs more room than the keys.
    auto cfg = a.cfg();
    // 60 profiles with 40-character padding make agent.json larger than 8192 bytes (asserted
    // below), far larger than the keys. In "one-page" mode the 4096 bytes freed can then take
    // keys.json but not the new configuration.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(cfg.AddProfile(base::Sprintf("profil numéro %d %s", i, std::string(40, 'x')),
                                 "S-1-5-21-1-2-3-1001", "DOMAINE\\quelqu'un"));
    }
    ASSERT_TRUE(config::Save(a.p.config, cfg));
    // The lock file is created beforehand so that the expected listing after the failure can
    // include it.
    ASSERT_TRUE(base::WriteFile(a.file("agent.json.lock"), "", 0600));
  }
  const auto before = a.files();
  ASSERT_GT(before.at("agent.json").size(), 8192u);

  for (const char* mode : {"full", "one-page", "read-only"}) {
    SCOPED_TRACE(mode);
    base::TempDir out;
    const std::string mnt = out.Join("petit");
    // The script mounts a 1 MiB tmpfs and copies the state folder into it. dd fills the rest, and
    // "|| true" absorbs its failure on a full disk. "one-page" then frees 4096 bytes, and
    // "read-only" remounts. set +e lets the import's exit code be saved, and the results are
    // copied out because the mount disappears with the namespace.
    const std::string script =
        "set -e\n"
        "mkdir -p '" +
        mnt +
        "'\n"
        "mount -t tmpfs -o size=1m tmpfs '" +
        mnt +
        "'\n"
        "cp -a '" +
        a.p.config + "' '" + mnt +
        "/etat'\n"
        "dd if=/dev/zero of='" +
        mnt +
        "/remplissage' bs=4096 2>/dev/null || true\n"
        "case " +
        mode +
        " in\n"
        "  one-page) truncate -s -4096 '" +
        mnt +
        "/remplissage' ;;\n"
        "  read-only) mount -o remount,ro '" +
        mnt +
        "' ;;\n"
        "esac\n"
        "set +e\n"
        "env -u QUILLBROOK_STATE_DIR LC_ALL=fr_FR.UTF-8 '" +
        programPath() + "' import-key --state-dir '" + mnt + "/etat' --force --passphrase-file '" +
        pf + "' '" + backup + "' >'" + out.Join("out") + "' 2>'" + out.Join("err") +
        "'\n"
        "echo $? >'" +
        out.Join("code") +
        "'\n"
        "mkdir '" +
        out.Join("apres") +
        "'\n"
        "cp '" +
        mnt + "/etat/'* '" + out.Join("apres") +
        "/'\n"
        "ls -A '" +
        mnt + "/etat' >'" + out.Join("ls") + "'\n";
    // The private mount namespace keeps the tmpfs invisible to the rest of the system and removes
    // it when the shell exits.
    auto r = testutil::Run({"unshare", "-m", "sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(*base::ReadFile(out.Join("code")), "1\n") << *base::ReadFile(out.Join("out"));
    EXPECT_TRUE(has(*base::ReadFile(out.Join("err")), "quillbrook import-key : "));
    for (const char* name : {"agent.json", "keys.json"}) {
      EXPECT_EQ(base::ReadFile(out.Join(std::string("apres/") + name)), before.at(name)) << name;
    }
    // Nothing half-written is left behind.
    EXPECT_EQ(*base::ReadFile(out.Join("ls")), "agent.json\nagent.json.lock\nkeys.json\nlogs\n");
  }
}

// The restore a user makes after losing the computer: a phone paired with agent A keeps
// its token with agent B restored from A's recovery key, over TLS with the same pin, and
// an item it encrypted to A's recipient is stored by B.
TEST(ImportKeyCommandTest, ARestoredAgentServesThePhonesOfTheOriginal) {
  QB_REQUIRE_PROGRAM("curl");
  QB_REQUIRE_PROGRAM("age");
  struct runningAgent {
    base::TempDir dir;
    std::string state = dir.Join("etat");
    int port = testutil::FreePort();
    std::unique_ptr<child> proc;

    // set-dest configures the folder with a photos destination. The agent then listens on loopback
    // at a port found free, so two agents can run one after the other.
    void configure() {
      auto r = runProgram({"set-dest", "--state-dir", state, dir.Join("photos")});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      auto c = config::Load(state);
      c->listen_host = "127.0.0.1";
      c->port = port;
      EXPECT_TRUE(config::Save(state, *c));
    }
    // The agent counts as up once "à l'écoute" appears in its output, waiting up to 60 seconds.
    bool start() {
      proc = std::make_unique<child>(
          std::vector<std::string>{programPath(), "run", "--state-dir", state},
          std::vector<std::string>{"LC_ALL=fr_FR.UTF-8", "QUILLBROOK_STATE_DIR"}, dir);
      return testutil::WaitFor([&] { return has(proc->out(), "à l'écoute"); }, 60s);
    }
    void stop() {
      // SIGINT asks for a normal shutdown, and wait must report success.
      proc->signal(SIGINT);
      EXPECT_TRUE(proc->wait());
    }
    std::string url(std::string_view path) const {
      return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
  };
  auto curl = [](const std::string& pin, const std::vector<std::string>& extra,
                 const std::string& url, const std::string& input = "") {
    // -k drops certificate-chain checks but --pinnedpubkey still requires the server key's SPKI
    // hash, so B only answers if it serves A's TLS key. -w appends a newline and the status code,
    // hence the "\n200" checks.
    std::vector<std::string> args = {"curl",           "-sS", "--http1.1", "--tlsv1.3",     "-k",
                                     "--pinnedpubkey", pin,   "-w",        "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return testutil::Run(args, input);
  };
  auto pinOf = [](const std::string& hex) {
    // curl's pin format is "sha256//" followed by the base64 of the raw digest, so the hex pin is
    // decoded first.
    return "sha256//" + base::Base64Encode(*base::HexDecode(hex));
  };

  runningAgent a;
  a.configure();
  ASSERT_TRUE(a.start()) << a.proc->err();
  const platform::Paths pa = *platform::Resolve(a.state);
  auto keysA = *config::LoadKeys(*secrets::Default(pa));
  const std::string pin = pinOf(keysA->SPKISHA256());
  std::string code;
  {
    auto reg = lan::OpenDevices(base::JoinPath(pa.state, "devices.db"));
    ASSERT_TRUE(reg);
    code = reg->NewPairCodeFor("")->code;
    (void)reg->Close();
  }
  auto paired = curl(pin, {"--data-binary", "@-"}, a.url("/v1/pair"),
                     base::DumpJSON({{"pair_code", code}, {"device_name", "Pixel de Léa"}}));
  ASSERT_TRUE(paired.out.ends_with("\n200")) << paired.out << paired.err;
  // Drops the status line appended by -w before parsing the JSON reply.
  auto reply = base::ParseJSON(paired.out.substr(0, paired.out.rfind('\n')));
  const std::string token = reply->value("device_token", "");
  ASSERT_FALSE(token.empty());
  // A is stopped before its key is exported, and the export opens the key store in this process
  // through the state-folder override.
  a.stop();

  base::TempDir d;
  const std::string pf = d.Join("phrase");
  ASSERT_TRUE(base::WriteFile(pf, kPass + "\n", 0600));
  auto r = runProgram(
      {"export-key", "--state-dir", a.state, "--passphrase-file", pf, d.Join("cle.age")});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  runningAgent b;
  // B's state folder is empty when the import runs, as on a new computer. configure then adds the
  // destination and port, and /v1/info below shows that A's agent ID survived.
  r = runProgram(
      {"import-key", "--state-dir", b.state, "--passphrase-file", pf, d.Join("cle.age")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  b.configure();
  ASSERT_TRUE(b.start()) << b.proc->err();

  // The same pin and the same token as with A, so B must hold A's TLS key and token key.
  auto info = curl(pin, {"-H", "Authorization: Bearer " + token}, b.url("/v1/info"));
  EXPECT_TRUE(info.out.ends_with("\n200")) << info.out << info.err;
  EXPECT_TRUE(has(info.out, keysA->AgentID())) << info.out;

  // An item sealed to A's recipient by Debian's age, as the phone sends it.
  const std::string id = protocol::NewUUID();
  const std::string content = ingest::testing_::Content(20000, 3);
  // The item is an envelope header followed by the content, then sealed by age to A's recipient,
  // as a phone would send it.
  ASSERT_TRUE(base::WriteFile(
      d.Join("item"),
      protocol::EncodeEnvelopeHeader(ingest::testing_::HeaderFor(content, id)) + content));
  auto sealed =
      testutil::Run({"age", "-r", keysA->Recipient(), "-o", d.Join("item.age"), d.Join("item")});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const std::string enc = *base::ReadFile(d.Join("item.age"));
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer " + token};
  // The announce gives the size and SHA-256 of the encrypted bytes. The PUT then sends them from
  // offset 0, and the item's status is polled until it reads "stored".
  auto ann = curl(pin,
                  {"-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                   "--data-binary", "@-"},
                  b.url("/v1/items"),
                  base::DumpJSON({{"item_id", id},
                                  {"size", static_cast<int64_t>(enc.size())},
                                  {"sha256", base::Sha256Hex(enc)}}));
  ASSERT_TRUE(ann.out.ends_with("\n200")) << ann.out;
  auto put = curl(pin,
                  {"-H", "Authorization: Bearer " + token, "-H", "Upload-Offset: 0", "-X", "PUT",
                   "--data-binary", "@" + d.Join("item.age")},
                  b.url("/v1/items/" + id + "/data"));
  ASSERT_TRUE(put.out.ends_with("\n200")) << put.out;
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return has(curl(pin, auth, b.url("/v1/items/" + id)).out, "\"stored\""); }, 60s));
  b.stop();
}

}  // namespace
}  // namespace agent
