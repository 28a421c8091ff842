// The service commands over a recording manager, and the built program on a system
// without the Windows service manager.
#include "agent/svccmds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/child_test.h"
#include "agent/devicecmds.h"
#include "agent/fakemanager_test.h"
#include "agent/host/rights.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::fakeManager;
using testing::runProgram;
using testing::scopedManager;

// Each test gets a fresh temporary folder as the override state folder, plus a recording fake
// manager put in place through scopedManager for the fixture's lifetime. install forces stateDir
// to that folder, and cfg reloads from disk so it sees what a command saved.
struct ServiceFixture {
  base::TempDir dir;
  // Declared after dir, so Join runs on a folder already made.
  std::string state = dir.Join("etat");
  std::shared_ptr<fakeManager> m = std::make_shared<fakeManager>();
  scopedManager scoped{m};
  base::StringWriter out, err;

  int install(installOptions o) {
    o.stateDir = state;
    return installAgent(o, out, err);
  }
  config::Config cfg() { return *config::Load(state); }
};

TEST(InstallTest, OverrideFolderWithoutOwnerOrDestination) {
  ServiceFixture f;
  f.m->installed.notes = {"Pare-feu : règle ajoutée."};
  // With the override folder the command makes the keys itself, so there is no wait. With
  // --no-user and no --dest nothing sets an owner or a folder.
  ASSERT_EQ(f.install({.noUser = true}), 0) << f.err.str();
  ASSERT_EQ(f.m->specs.size(), 1u);
  const installSpec& spec = f.m->specs[0];
  // The override folder reaches the service through its arguments.
  EXPECT_EQ(spec.Args, (std::vector<std::string>{"service", "--state-dir", f.state}));
  EXPECT_TRUE(base::IsAbsPath(spec.Exe));
  EXPECT_EQ(spec.Port, 47820);
  // The command made the keys itself: nothing to wait for.
  EXPECT_TRUE(f.cfg().public_keys.has_value());
  EXPECT_EQ(f.cfg().dest_dir, "");
  const std::string o = f.out.str();
  // The state shown comes from the fake manager's status, expected here as not installed.
  EXPECT_NE(o.find(i18n::D("Fernhollow est installé (%s).\n", platform::kSvcNotInstalled.String())),
            std::string::npos)
      << o;
  EXPECT_NE(
      o.find(i18n::D(
          "à choisir par le premier compte qui ouvre l'icône Fernhollow (« Créer mon profil »)")),
      std::string::npos);
  // No owner, so no owner line.
  EXPECT_EQ(o.find(i18n::D("  Photos pour : %s\n", "")), std::string::npos);
  // The manager's note is printed between blank lines.
  EXPECT_NE(o.find("\nPare-feu : règle ajoutée.\n"), std::string::npos);
  EXPECT_NE(o.find("quillbrook export-key <fichier>"), std::string::npos);
  EXPECT_EQ(f.err.str(), "");
}

TEST(InstallTest, AgainKeepsTheFolderAndTheAgentAndTakesTheName) {
  ServiceFixture f;
  const std::string photos = f.dir.Join("photos");
  // A second install without --dest keeps the stored folder, agent id and keys, and applies the
  // new name.
  ASSERT_EQ(f.install({.dest = photos, .noUser = true}), 0) << f.err.str();
  const config::Config first = f.cfg();
  EXPECT_EQ(first.dest_dir, photos);

  // A port outside 1..65535 is installed as the default one.
  config::Config c = first;
  // An out-of-range port is saved directly; the next registration must carry the default instead.
  c.port = 65536;
  ASSERT_TRUE(config::Save(f.state, c));
  ASSERT_EQ(f.install({.name = "Salon", .noUser = true}), 0) << f.err.str();
  const config::Config again = f.cfg();
  EXPECT_EQ(again.agent_id, first.agent_id);
  EXPECT_EQ(again.dest_dir, photos);
  EXPECT_EQ(again.name, "Salon");
  EXPECT_EQ(again.public_keys->age_recipient, first.public_keys->age_recipient);
  EXPECT_EQ(f.m->specs.back().Port, 47820);
  EXPECT_NE(f.out.str().find(photos), std::string::npos);
}

// Installations that run while profiles are added beside them keep every profile, and
// the added profiles keep the installations' changes.
TEST(InstallTest, ProfilesAddedDuringInstallationsAreKept) {
  if (testutil::UnderWine())
    GTEST_SKIP() << "Wine has no POSIX rename: a configuration another process has open "
                    "cannot be replaced there";
  ServiceFixture f;
  const std::string photos = f.dir.Join("photos");
  ASSERT_EQ(f.install({.dest = photos, .noUser = true}), 0) << f.err.str();
  // added is set once every profile add has run, ending the install loop, so installs keep running
  // while profiles are added.
  std::atomic<bool> added = false;
  std::thread adds([&] {
    for (int i = 1; i <= 20; ++i) {
      // Each add runs as its own process, so the change lock is contended between processes, not
      // threads.
      auto r = runProgram({"profile", "--state-dir", f.state, "add", "P" + std::to_string(i)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Stops at the first failed add rather than reporting the same failure twenty times.
      if (r.exit_code != 0) break;
    }
    added = true;
  });
  std::string name;
  for (int i = 0; !added; ++i) {
    // name ends holding the last install's name, the one expected at the end.
    name = "PC" + std::to_string(i);
    base::StringWriter out, err;
    EXPECT_EQ(
        installAgent({.stateDir = f.state, .dest = photos, .name = name, .noUser = true}, out, err),
        0)
        << err.str();
  }
  adds.join();
  // All 20 profiles survive the concurrent installs, and the last install's name survives the
  // adds.
  EXPECT_EQ(f.cfg().profiles.size(), 20u);
  EXPECT_EQ(f.cfg().name, name);
}

TEST(InstallTest, ManagerFailureIsOneFailureLine) {
  ServiceFixture f;
  // A failing Install gives exit 1, exactly one failure line naming the command and no report,
  // since the report is written only after registration.
  f.m->installed.err = base::New("accès refusé");
  EXPECT_EQ(f.install({.noUser = true}), 1);
  EXPECT_EQ(f.err.str(), "quillbrook install : accès refusé\n");
  EXPECT_EQ(f.out.str(), "");
}

// The agent's own files go; photos inside the state folder and a stranger's file stay.
TEST(UninstallTest, PurgeKeepsPhotosAndWhatTheAgentDidNotMake) {
  ServiceFixture f;
  // The photos folder lies inside the state folder, the case the purge must recognise.
  const std::string photos = base::JoinPath(f.state, "photos");
  ASSERT_EQ(f.install({.dest = photos, .noUser = true}), 0) << f.err.str();
  const std::string photo = base::JoinPath(photos, "Fernhollow/Pixel/2026/2026-12-16/IMG_1.jpg");
  ASSERT_TRUE(base::MkdirAll(base::DirName(photo)));
  ASSERT_TRUE(base::WriteFile(photo, "une photo"));
  // One file the agent did not make, then three matching the name rules: a plain name, a journal
  // suffix and a move-job name.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(f.state, "notes.txt"), "à moi"));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(f.state, "devices.db"), "x"));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(f.state, "agent.db-wal"), "x"));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(f.state, "deplacement-abc.json"), "{}"));
  // The hash taken before and after shows the photo's content untouched, not only its presence.
  const auto before = testutil::Run({"sha256sum", photo}).out;

  f.out = {};
  ASSERT_TRUE(uninstallAgent(*platform::Resolve(f.state), true, f.out));
  EXPECT_EQ(testutil::Run({"sha256sum", photo}).out, before);
  EXPECT_TRUE(base::Stat(base::JoinPath(f.state, "notes.txt")));
  for (std::string_view gone :
       {"agent.json", "keys.json", "devices.db", "agent.db-wal", "deplacement-abc.json"}) {
    EXPECT_FALSE(base::Lstat(base::JoinPath(f.state, gone))) << gone;
  }
  const std::string o = f.out.str();
  EXPECT_NE(o.find(i18n::D("Gardé (pas créé par l'agent, ou photos) : %s\n", photos)),
            std::string::npos)
      << o;
  EXPECT_NE(o.find(i18n::D("Gardé (pas créé par l'agent, ou photos) : %s\n",
                           base::JoinPath(f.state, "notes.txt"))),
            std::string::npos);
  EXPECT_EQ(f.m->calls.back(), "uninstall");

  // Nothing left to remove, or the folder gone: still a success with both lines.
  ASSERT_TRUE(base::RemoveAll(f.state));
  base::StringWriter again;
  ASSERT_TRUE(uninstallAgent(*platform::Resolve(f.state), true, again));
  EXPECT_EQ(again.str(),
            std::string(i18n::D("Service désinstallé.")) + "\n" +
                std::string(i18n::D("Clés, configuration et appairages supprimés. Les photos "
                                    "déjà rangées sont intactes.")) +
                "\n");
}

TEST(UninstallTest, WithoutPurgeKeepsEverythingAndAManagerFailureSaysNothing) {
  ServiceFixture f;
  ASSERT_EQ(f.install({.noUser = true}), 0);
  f.out = {};
  ASSERT_TRUE(uninstallAgent(*platform::Resolve(f.state), false, f.out));
  EXPECT_TRUE(base::Stat(base::JoinPath(f.state, "agent.json")));
  EXPECT_NE(f.out.str().find("uninstall --purge"), std::string::npos);

  // A manager failure on uninstall writes and deletes nothing, even with purge, because the
  // service is removed first.
  f.m->uninstallErr = base::New("refusé");
  base::StringWriter out;
  auto r = uninstallAgent(*platform::Resolve(f.state), true, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(base::Stat(base::JoinPath(f.state, "agent.json")));
}

TEST(StartStopTest, MessagesAndFailures) {
  ServiceFixture f;
  ASSERT_EQ(cmdStart({"--state-dir", f.state}, f.out, f.err), 0);
  ASSERT_EQ(cmdStop({"--state-dir", f.state}, f.out, f.err), 0);
  EXPECT_EQ(f.out.str(), std::string(i18n::D("Service démarré.")) + "\n" +
                             std::string(i18n::D("Service arrêté.")) + "\n");
  EXPECT_EQ(f.m->calls, (std::vector<std::string>{"start", "stop"}));
  // A start error gives exit 1 with the localized message after the command prefix.
  f.m->startErr = errServiceNotInstalled();
  EXPECT_EQ(cmdStart({"--state-dir", f.state}, f.out, f.err), 1);
  EXPECT_EQ(f.err.str(), "quillbrook start : " +
                             i18n::Localize(i18n::Default(), errServiceNotInstalled()) + "\n");
  // An extra positional word is a usage error: exit 2.
  EXPECT_EQ(cmdStop({"--state-dir", f.state, "de-trop"}, f.out, f.err), 2);
}

// Without the Windows service manager the commands say so and fail.
TEST(ServiceCommandsTest, BuiltProgramWithoutAServiceManager) {
  if (testutil::kWindows)
    GTEST_SKIP() << "Windows has its service manager: the commands against it are "
                    "scripts/test-windows-service's";
  base::TempDir dir;
  // Each command needing the manager fails with exit 1 and a line starting with the command's
  // prefix.
  for (std::string_view cmd : {"install", "start", "stop"}) {
    auto r = runProgram({std::string(cmd), "--state-dir", dir.Join("etat")});
    EXPECT_EQ(r.exit_code, 1) << cmd << r.out << r.err;
    EXPECT_EQ(r.err.rfind("quillbrook " + std::string(cmd) + " : ", 0), 0u) << r.err;
  }
  auto r = runProgram({"uninstall", "--state-dir", dir.Join("etat")});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The status report of a state folder, in French, as the built program prints it.
struct StatusAgent {
  base::TempDir dir;
  std::string state = dir.Join("etat");
  // The paths are resolved once from the override folder; status runs the built program, so the
  // output is what a user sees.
  platform::Paths p = *platform::Resolve(state);
  testutil::RunResult status() { return runProgram({"status", "--state-dir", state}); }
};

TEST(StatusCommandTest, NotConfiguredIsTwoLines) {
  StatusAgent a;
  auto r = a.status();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With no configuration the report stops after the service and agent lines, still with exit 0.
  EXPECT_EQ(
      r.out,
      "Service      : non installé\nAgent        : pas encore configuré (quillbrook install)\n");
}

TEST(StatusCommandTest, ProfilesFoldersMovesDevicesAndKeys) {
  StatusAgent a;
  ASSERT_TRUE(a.p.MkdirAll());
  config::Config c = *config::LoadOrCreate(a.p.config);
  c.name = "Salon";
  c.listen_host = "127.0.0.1";
  // Loopback host and a free port with no agent started, so the port line must say it does not
  // answer.
  c.port = testutil::FreePort();
  ASSERT_TRUE(config::Save(a.p.config, c));
  // The main profile alone: one folder line labelled as the destination.
  auto r = a.status();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find("Agent        : « Salon » (" + c.agent_id + ")\nDonnées      : " + a.state +
                 "\nDestination  : pas encore choisi (dossier Images au premier démarrage)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Profil       :"), std::string::npos);
  EXPECT_NE(
      r.out.find(base::Sprintf("Écoute       : port %d (127.0.0.1) — ne répond pas\n", c.port)),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Appareils    : aucun\n"), std::string::npos);
  EXPECT_NE(r.out.find("Clé de secours : ⚠ jamais exportée."), std::string::npos);

  // Two profiles, one with a folder, one whose folder is gone; three phones, one revoked.
  ASSERT_EQ(runProgram({"set-dest", "--state-dir", a.state, a.dir.Join("photos")}).exit_code, 0);
  ASSERT_EQ(
      runProgram({"profile", "--state-dir", a.state, "add", "Alice", "--dest", a.dir.Join("alice")})
          .exit_code,
      0);
  // Alice's folder is removed after her profile is added, so her folder check fails.
  ASSERT_TRUE(base::RemoveAll(a.dir.Join("alice")));
  {
    auto reg = openDevices(a.p);
    ASSERT_TRUE(reg);
    reg->SetTokenKey("k3y-for-device-tokens-0123456789");
    // Three devices paired with fresh codes, the last revoked, giving 2 paired and 1 revoked.
    for (std::string_view name : {"Pixel", "Galaxy", "Vieux"}) {
      auto code = reg->NewPairCodeFor("");
      auto paired = reg->Pair(code->code, name);
      ASSERT_TRUE(paired);
      if (name == "Vieux") {
        ASSERT_TRUE(reg->Revoke(paired->device.ID));
      }
    }
  }
  c = *config::Load(a.p.config);
  c.key_exported_at = base::Time::Now();
  c.backup_stale = true;  // wins over the export time
  ASSERT_TRUE(config::Save(a.p.config, c));
  r = a.status();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string o = r.out;
  EXPECT_NE(o.find("Profil       : Principal\n  Dossier    : " + a.dir.Join("photos") +
                   " — disponible, "),
            std::string::npos)
      << o;
  // On Windows a profile added without --owner is the account's that added it.
  std::string aliceOwner;
  if (testutil::kWindows) {
    auto me = installTargetUser("");
    ASSERT_TRUE(me) << me.error().text();
    aliceOwner = " (" + me->full_name + ")";
  }
  EXPECT_NE(o.find("Profil       : Alice" + aliceOwner + "\n  Dossier    : " + a.dir.Join("alice") +
                   " — ⚠ indisponible : introuvable (disque débranché ?)"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("Appareils    : 2 appairé(s), 1 révoqué(s)\n"), std::string::npos) << o;
  EXPECT_NE(o.find("Clé de secours : ⚠ profils changés depuis le dernier export"),
            std::string::npos);
  EXPECT_NE(o.find("Clés         : fichier "), std::string::npos) << o;
}

TEST(StatusCommandTest, ServiceLineFromTheManager) {
  struct Case {
    base::Result<svcStatus> status;
    std::string line;
  };
  // Each case pairs a manager status with the expected service line; the failed query must print
  // "inconnu".
  const Case cases[] = {
      {svcStatus{platform::kSvcRunning, 42}, platform::kSvcRunning.String() + " (PID 42)"},
      {svcStatus{platform::kSvcStopped, 7, "démarrage en cours"},
       platform::kSvcStopped.String() + " (PID 7) — démarrage en cours"},
      {svcStatus{platform::kSvcStopped}, platform::kSvcStopped.String()},
      {base::Result<svcStatus>(std::unexpected(base::New("refusé"))), "inconnu"},
  };
  base::TempDir dir;
  for (const Case& c : cases) {
    // Each case gets its own fake, put in place only for that iteration.
    auto m = std::make_shared<fakeManager>();
    m->status = c.status;
    scopedManager scoped(m);
    base::StringWriter out, err;
    // No configuration exists, so status exits 0 and only the first line is compared.
    ASSERT_EQ(cmdStatus({"--state-dir", dir.Join("etat")}, out, err), 0);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n') + 1), i18n::D("Service      : %s\n", c.line))
        << c.line;
  }
}

// Beside a running agent the port answers, as ss sees it listening.
TEST(StatusCommandTest, ListeningBesideARunningAgent) {
  StatusAgent a;
  ASSERT_TRUE(a.p.MkdirAll());
  config::Config c = *config::LoadOrCreate(a.p.config);
  c.listen_host = "127.0.0.1";
  c.port = testutil::FreePort();
  ASSERT_TRUE(config::Save(a.p.config, c));
  ASSERT_EQ(runProgram({"set-dest", "--state-dir", a.state, a.dir.Join("photos")}).exit_code, 0);
  testing::child agent({testing::programPath(), "run", "--state-dir", a.state},
                       {"LC_ALL=fr_FR.UTF-8", "QUILLBROOK_STATE_DIR"}, a.dir);
  const std::string port = std::to_string(c.port);
  // Waits until a socket is seen listening on the port, so the status check does not race the
  // agent's start.
  ASSERT_TRUE(testutil::WaitFor([&] {
    return testutil::Run({"ss", "-ltnH", "sport = :" + port}).out.find(port) != std::string::npos;
  }));
  auto r = a.status();
  EXPECT_NE(r.out.find("Écoute       : port " + port + " (127.0.0.1) — répond\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace agent
