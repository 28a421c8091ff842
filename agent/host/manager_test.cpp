// Installing, controlling and removing the service through a fake service manager.
#include "agent/host/manager.h"

#include <gtest/gtest.h>

#include "agent/host/autostart.h"
#include "agent/host/fakes_test.h"
#include "agent/host/firewall.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/netadvice.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::fakeEventSources;
using testing::fakeRegistry;
using testing::fakeRunner;
using testing::fakeSCM;
using testing::steppingClock;

// netsh and PowerShell as the installation sees them: a firewall whose rules are
// counted by name, and one Private network.
struct fakeWindows {
  // Every fake is a member, so successive winManager objects from mgr() see the same state.
  fakeSCM scm;
  fakeEventSources events;
  fakeRegistry reg;
  steppingClock clock;
  fakeRunner run;
  std::map<std::string, int> rules;  // rule name -> how many rules carry it
  std::string fail_add;              // a rule whose add fails

  fakeWindows() {
    // The fake runner joins the program and its arguments with " | ", as the expected strings in
    // addRuleCalls show. parts[0] is therefore the program and parts[3] is the netsh verb.
    run.answer = [this](const std::string& line) {
      platform::CmdResult r;
      auto parts = base::Split(line, " | ");
      // PowerShell is answered with one base64-encoded network name and its Private category.
      if (parts[0] == "powershell") {
        r.out = base::Base64Encode("Wi-Fi") + "|Private\n";
      } else if (parts[0] == "netsh" && parts.size() > 5) {
        // parts[5] is "name=<rule>", and substr(5) strips the "name=" prefix.
        std::string name = parts[5].substr(5);
        if (parts[3] == "delete") {
          // Deleting a rule that doesn't exist fails the way netsh does. replaceRule ignores that
          // failure.
          if (rules[name] == 0)
            r.err = base::New("netsh advfirewall firewall delete : No rules match");
          // A delete resets the count, so delete followed by add leaves exactly one rule.
          rules[name] = 0;
        } else if (name == fail_add) {
          r.err = base::New("netsh advfirewall firewall add : access denied");
        } else {
          ++rules[name];
        }
      }
      return r;
    };
  }
  // A fresh winManager is built on each call, so tests can install and then control the service
  // through separate managers.
  winManager mgr() {
    winManagerDeps d;
    d.scm = &scm;
    d.events = &events;
    d.run = run.runner();
    d.registry = &reg;
    d.clock = &clock;
    return winManager(std::move(d));
  }
  std::vector<std::string> netshCalls() const {
    std::vector<std::string> out;
    // PowerShell calls are filtered out, leaving only the firewall commands.
    for (const auto& c : run.calls)
      if (c.starts_with("netsh")) out.push_back(c);
    return out;
  }
};

installSpec spec(const base::TempDir& dir) {
  installSpec s;
  s.Exe = dir.Join("quillbrook.exe");
  s.Args = {"service"};
  s.Paths.config = s.Paths.state = dir.Join("data");
  s.Paths.logs = dir.Join("data/logs");
  // 47820 makes the console rule's ports "47822,80".
  s.Port = 47820;
  return s;
}

// The expected netsh lines are a delete then an add for each rule, in table order. Port 47820
// gives "47820", "5353" and "47822,80".
std::vector<std::string> addRuleCalls(int port) {
  std::string p = std::to_string(port), c = std::to_string(port + 2) + ",80";
  auto rule = [](std::string name, std::string proto, std::string ports) {
    return std::vector<std::string>{"netsh | advfirewall | firewall | delete | rule | name=" + name,
                                    "netsh | advfirewall | firewall | add | rule | name=" + name +
                                        " | dir=in | action=allow | protocol=" + proto +
                                        " | localport=" + ports +
                                        " | profile=private | enable=yes"};
  };
  std::vector<std::string> out;
  for (auto& v : {rule("QuillBrook-TCP", "TCP", p), rule("QuillBrook-mDNS", "UDP", "5353"),
                  rule("QuillBrook-Console", "TCP", c)})
    out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The fresh fake has no service, so open fails and create follows. stopService queries once and
// finds it stopped. After start, waitState queries three times before the fake reports running.
TEST(ManagerTest, InstallCreatesConfiguresAndStarts) {
  base::TempDir dir;
  fakeWindows w;
  auto s = spec(dir);
  auto res = w.mgr().Install(s);
  ASSERT_FALSE(res.err) << res.err.text();

  EXPECT_EQ(w.scm.calls,
            (std::vector<std::string>{"connect", "open QuillBrook", "create QuillBrook", "recovery",
                                      "non-crash flag", "query", "start", "query", "query", "query",
                                      "close service", "disconnect"}));
  scmConfig want;
  want.binary_path = binaryPath(s.Exe, {"service"});
  want.display_name = "Fernhollow";
  want.description =
      i18n::D("Reçoit les photos et vidéos des appareils appairés et les range sur le disque.");
  want.delayed_auto_start = true;
  EXPECT_EQ(w.scm.config, want);
  EXPECT_EQ(w.scm.config.start_type, kStartAutomatic);
  EXPECT_EQ(w.scm.config.error_control, kErrorIgnore);
  EXPECT_TRUE(w.scm.config.account.empty());  // LocalSystem
  EXPECT_EQ(w.scm.restarts, (std::vector<base::Duration>{10s, 30s, 60s}));
  EXPECT_EQ(w.scm.reset, base::Duration(86400s));
  EXPECT_TRUE(w.scm.non_crash);
  EXPECT_EQ(w.scm.state, kScmRunning);
  EXPECT_EQ(w.events.calls, std::vector<std::string>{
                                "install QuillBrook %SystemRoot%\\System32\\EventCreate.exe 7"});
  EXPECT_EQ(w.netshCalls(), addRuleCalls(47820));
  // open_keys of 0 means every registry key that was opened was also closed.
  EXPECT_EQ(w.reg.keys[std::string(kRunKey)]["QuillBrook"], trayCommand(s.Exe));
  EXPECT_EQ(w.reg.open_keys, 0);

  std::vector<std::string> notes = {
      i18n::D("Pare-feu : connexions entrantes autorisées sur le port TCP %d et mDNS, réseaux « "
              "Privés » seulement.",
              47820),
      i18n::D("Service Windows « Fernhollow » (LocalSystem, démarrage automatique). Journaux : %s "
              "et Observateur d'événements > Journaux Windows > Application (source QuillBrook).",
              // The folder as given, the file name after this system's separator.
              dir.Join("data/logs") + (testutil::kWindows ? "\\" : "/") + "agent.log"),
      i18n::D("Icône Fernhollow : elle apparaîtra à la prochaine ouverture de session (ou "
              "double-cliquer %s pour l'afficher tout de suite).",
              "quillbrook-tray.exe"),
  };
  // The one Private Wi-Fi network answered by the fake gives one advice line, making four notes:
  // firewall, service, tray and network.
  for (auto& l : platform::networkAdvice({{"Wi-Fi", "Private"}}, true))
    notes.push_back(l);
  EXPECT_EQ(notes.size(), 4u);
  EXPECT_EQ(res.notes, notes);
}

// Administrator changes to the description and account must survive a reinstall, while the start
// type is put back to automatic.
TEST(ManagerTest, InstallTwiceReconfiguresWithoutDuplicates) {
  base::TempDir dir;
  fakeWindows w;
  auto s = spec(dir);
  ASSERT_FALSE(w.mgr().Install(s).err);
  w.scm.config.description = "set by an administrator";
  w.scm.config.account = ".\\someone";
  w.scm.config.start_type = kStartManual;
  w.scm.calls.clear();
  w.reg.calls.clear();

  s.Args = {"service", "--state-dir", "D:\\Essai photos\\"};
  auto res = w.mgr().Install(s);
  ASSERT_FALSE(res.err) << res.err.text();
  // The service was running this time: stopService queries, stops and waits through three queries,
  // then start waits through three more.
  EXPECT_EQ(w.scm.calls, (std::vector<std::string>{
                             "connect", "open QuillBrook", "config", "update config", "recovery",
                             "non-crash flag", "query", "stop", "query", "query", "query", "start",
                             "query", "query", "query", "close service", "disconnect"}));
  EXPECT_EQ(w.scm.config.binary_path, s.Exe + " service --state-dir \"D:\\Essai photos\\\\\"");
  EXPECT_EQ(w.scm.config.description, "set by an administrator");
  EXPECT_EQ(w.scm.config.account, ".\\someone");
  EXPECT_EQ(w.scm.config.start_type, kStartAutomatic);
  EXPECT_TRUE(w.scm.config.delayed_auto_start);
  // An already registered event source is no error.
  EXPECT_EQ(w.events.sources, std::set<std::string>{"QuillBrook"});
  // Each delete resets the count before the add, so two installations still leave one rule per
  // name.
  for (const auto& r : firewallRules())
    EXPECT_EQ(w.rules[std::string(r.name)], 1) << r.name;
  // The logon value already holds the command: read, not written again.
  EXPECT_EQ(w.reg.calls, (std::vector<std::string>{"create " + std::string(kRunKey),
                                                   "get QuillBrook", "close"}));
  EXPECT_EQ(res.notes.size(), 4u);
}

TEST(ManagerTest, InstallFailures) {
  base::TempDir dir;
  const base::Error boom = base::New("access denied");
  struct Case {
    std::string name;
    std::string fail_op;  // fake service manager operation that fails
    std::string want_err;
    std::string last_call;
  } cases[] = {
      {"connect", "connect", "access denied", "connect"},
      {"create", "create QuillBrook", "access denied", "create QuillBrook"},
      {"recovery", "recovery", "access denied", "recovery"},
      {"flag", "non-crash flag", "access denied", "non-crash flag"},
  };
  // Each case fails a step before the firewall. The error comes back unchanged, with no notes and
  // no netsh or PowerShell call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeWindows w;
    w.scm.fail[c.fail_op] = boom;
    auto res = w.mgr().Install(spec(dir));
    EXPECT_EQ(res.err, boom);  // unchanged
    EXPECT_TRUE(res.notes.empty());
    // Finding last_call among the calls shows that the failing operation was actually attempted.
    auto it = std::find(w.scm.calls.begin(), w.scm.calls.end(), c.last_call);
    ASSERT_NE(it, w.scm.calls.end());
    EXPECT_TRUE(w.run.calls.empty());
  }

  // A failing reconfiguration of an existing service stops there too.
  fakeWindows w;
  w.scm.installed(kScmRunning);
  w.scm.fail["update config"] = boom;
  EXPECT_EQ(w.mgr().Install(spec(dir)).err, boom);
  // No recovery delays were recorded, so nothing after the update ran.
  EXPECT_EQ(w.scm.restarts.size(), 0u);

  // An event source failure other than "exists" is the result.
  fakeWindows ev;
  ev.events.install_err = base::New("access is denied");
  auto res = ev.mgr().Install(spec(dir));
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.text(), "journal des événements : access is denied");
  // %w wrapping keeps the original error matchable behind the added prefix.
  EXPECT_TRUE(base::Is(res.err, ev.events.install_err));
  EXPECT_TRUE(ev.run.calls.empty());
}

// The mDNS add fails, so the calls are a TCP delete and add plus an mDNS delete and add, four in
// all. The console rule is never reached, and the service is still started.
TEST(ManagerTest, FirewallFailureIsANoteAndTheInstallationGoesOn) {
  base::TempDir dir;
  fakeWindows w;
  w.fail_add = "QuillBrook-mDNS";
  auto res = w.mgr().Install(spec(dir));
  ASSERT_FALSE(res.err) << res.err.text();
  ASSERT_FALSE(res.notes.empty());
  EXPECT_EQ(
      res.notes[0],
      i18n::D("⚠ Règle de pare-feu non créée (%v) : autoriser le port TCP %d en entrée sur le "
              "profil Privé.",
              base::New("netsh advfirewall firewall add : access denied"), 47820));
  // The rule after the failing one is left alone.
  auto calls = w.netshCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(w.rules["QuillBrook-Console"], 0);
  EXPECT_EQ(w.scm.state, kScmRunning);
}

// The fake service never leaves start-pending, whose number is 2. The 30 s wait polls every 300
// ms, about 100 sleeps. Only the firewall note is gathered, and the tray step after the restart
// never touches the registry.
TEST(ManagerTest, RestartThatNeverSettlesGivesTheFirewallNote) {
  base::TempDir dir;
  fakeWindows w;
  w.scm.stuck = true;
  auto res = w.mgr().Install(spec(dir));
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.text(), "le service n'a pas atteint l'état attendu (état 2)");
  ASSERT_EQ(res.notes.size(), 1u);
  EXPECT_EQ(res.notes[0].find("47820") != std::string::npos, true);
  // Polled every 300 ms for 30 s of the fake clock.
  EXPECT_GE(w.clock.sleeps, 100);
  EXPECT_LE(w.clock.sleeps, 102);
  EXPECT_TRUE(w.reg.keys.empty());
}

// A failed registry create drops only the tray note, so the network line moves up to index 2.
TEST(ManagerTest, TrayValueFailureLeavesNoLineAndNoError) {
  base::TempDir dir;
  fakeWindows w;
  w.reg.fail["create"] = base::New("access denied");
  auto res = w.mgr().Install(spec(dir));
  ASSERT_FALSE(res.err);
  ASSERT_EQ(res.notes.size(), 3u);
  EXPECT_NE(res.notes[2].find("Wi-Fi"), std::string::npos);
}

// want_state 0, 1 and 2 are not installed, stopped and running. Every state other than stopped or
// running maps to stopped with a detail line. The fake reports no process while stopped.
TEST(ManagerTest, StatusStates) {
  struct Case {
    bool exists;
    int state;
    int want_state;
    uint32_t want_pid;
    std::string want_detail;
  } cases[] = {
      {false, kScmStopped, 0, 0, ""},
      {true, kScmStopped, 1, 0, ""},
      {true, kScmRunning, 2, 4242, ""},
      {true, kScmStartPending, 1, 4242, i18n::D("en transition (état %d)", 2)},
      {true, kScmStopPending, 1, 4242, i18n::D("en transition (état %d)", 3)},
      {true, kScmPaused, 1, 4242, i18n::D("en transition (état %d)", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    fakeWindows w;
    if (c.exists) w.scm.installed(c.state);
    w.scm.pid = 4242;
    auto st = w.mgr().Status();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->State.value, c.want_state);
    EXPECT_EQ(st->PID, c.want_pid);
    EXPECT_EQ(st->Detail, c.want_detail);
    // The connection is released even when the service can't be opened.
    EXPECT_EQ(w.scm.calls.back(), "disconnect");
  }
  fakeWindows w;
  w.scm.installed(kScmRunning);
  // A failed query is an error, not "not installed".
  w.scm.fail["query"] = base::New("query failed");
  EXPECT_FALSE(w.mgr().Status());
  fakeWindows denied;
  denied.scm.fail["connect"] = base::New("access denied");
  auto st = denied.mgr().Status();
  ASSERT_FALSE(st);
  // A connect failure is passed through unchanged.
  EXPECT_EQ(st.error().text(), "access denied");
}

TEST(ManagerTest, StartAndStop) {
  {
    fakeWindows w;  // nothing to do: no control sent
    w.scm.installed(kScmRunning);
    ASSERT_TRUE(w.mgr().Start());
    w.scm.installed(kScmStopped);
    ASSERT_TRUE(w.mgr().Stop());
    for (const auto& c : w.scm.calls) {
      EXPECT_NE(c, "start");
      EXPECT_NE(c, "stop");
    }
    // Neither call waited, because no control was sent.
    EXPECT_EQ(w.clock.sleeps, 0);
  }
  {
    fakeWindows w;
    w.scm.installed(kScmStopped);
    ASSERT_TRUE(w.mgr().Start());
    EXPECT_EQ(w.scm.state, kScmRunning);
    // Three queries with two sleeps between them reach running.
    EXPECT_EQ(w.clock.sleeps, 2);
    ASSERT_TRUE(w.mgr().Stop());
    EXPECT_EQ(w.scm.state, kScmStopped);
  }
  {
    fakeWindows w;  // missing service
    EXPECT_EQ(w.mgr().Start().error(), errServiceNotInstalled());
    EXPECT_EQ(w.mgr().Stop().error(), errServiceNotInstalled());
    EXPECT_EQ(errServiceNotInstalled().text(),
              "service non installé : lancer « quillbrook install »");
  }
  {
    // A start sent directly through the fake leaves the service start-pending. The stop polls
    // three times until it is running, then sends the stop and waits through three more queries.
    fakeWindows w;  // asked while the service still starts: sent once it is up
    w.scm.installed(kScmStopped);
    ASSERT_TRUE(w.scm.Connect().value()->Open(kServiceName).value()->Start());
    w.scm.calls.clear();
    ASSERT_TRUE(w.mgr().Stop());
    EXPECT_EQ(w.scm.state, kScmStopped);
    EXPECT_EQ(w.scm.calls, (std::vector<std::string>{"connect", "open QuillBrook", "query", "query",
                                                     "query", "stop", "query", "query", "query",
                                                     "close service", "disconnect"}));
  }
  {
    // The service is already stop-pending, so only the wait runs, without a second stop.
    fakeWindows w;  // asked while it already stops: only the wait
    w.scm.installed(kScmRunning);
    ASSERT_TRUE(w.scm.Connect().value()->Open(kServiceName).value()->Stop());
    w.scm.calls.clear();
    ASSERT_TRUE(w.mgr().Stop());
    EXPECT_EQ(w.scm.state, kScmStopped);
    for (const auto& c : w.scm.calls)
      EXPECT_NE(c, "stop");
  }
  {
    fakeWindows w;  // a stop that never completes
    w.scm.installed(kScmRunning);
    w.scm.stuck = true;
    auto r = w.mgr().Stop();
    ASSERT_FALSE(r);
    // State 3 is stop-pending, the last state read before the 30 s ran out.
    EXPECT_EQ(r.error().text(), "le service n'a pas atteint l'état attendu (état 3)");
  }
}

TEST(ManagerTest, UninstallRemovesEverything) {
  base::TempDir dir;
  fakeWindows w;
  ASSERT_FALSE(w.mgr().Install(spec(dir)).err);
  w.run.calls.clear();
  w.scm.calls.clear();
  ASSERT_TRUE(w.mgr().Uninstall());
  // The running service is stopped and waited for, then deleted, and the handle and connection are
  // closed.
  EXPECT_EQ(w.scm.calls,
            (std::vector<std::string>{"connect", "open QuillBrook", "query", "stop", "query",
                                      "query", "query", "delete", "close service", "disconnect"}));
  EXPECT_TRUE(w.scm.deleted);
  EXPECT_EQ(w.run.calls,
            (std::vector<std::string>{
                "netsh | advfirewall | firewall | delete | rule | name=QuillBrook-TCP",
                "netsh | advfirewall | firewall | delete | rule | name=QuillBrook-mDNS",
                "netsh | advfirewall | firewall | delete | rule | "
                "name=QuillBrook-Console"}));
  EXPECT_TRUE(w.events.sources.empty());
  EXPECT_FALSE(w.reg.keys[std::string(kRunKey)].contains("QuillBrook"));

  // Again, with nothing left: still a success, and the rest is removed again.
  w.run.calls.clear();
  ASSERT_TRUE(w.mgr().Uninstall());
  // The three rule deletes run again even though the fake's deletes of missing rules now fail,
  // because their results are ignored.
  EXPECT_EQ(w.run.calls.size(), 3u);
  EXPECT_EQ(w.events.calls.back(), "remove QuillBrook");

  // Without access to the service manager nothing else happens.
  fakeWindows denied;
  denied.scm.fail["connect"] = base::New("access denied");
  // A connect failure isn't errServiceNotInstalled, so it returns before any cleanup.
  EXPECT_FALSE(denied.mgr().Uninstall());
  EXPECT_TRUE(denied.run.calls.empty());
  EXPECT_TRUE(denied.events.calls.empty());
}

TEST(ManagerTest, WaitStatePollsUntilTheLimit) {
  fakeSCM scm;
  scm.installed(kScmRunning);
  // The fake is assumed to stay stop-pending for the next 5 queries, so the wait sleeps 5 times.
  scm.pending = 5;
  steppingClock clock;
  auto conn = scm.Connect();
  auto svc = (*conn)->Open("QuillBrook");
  ASSERT_TRUE((*svc)->Stop());
  ASSERT_TRUE(waitState(**svc, kScmStopped, 30s, clock));
  EXPECT_EQ(clock.sleeps, 5);

  scm.installed(kScmRunning);  // running again (a stop is refused while it starts)
  scm.pending = 100;
  ASSERT_TRUE((*svc)->Stop());
  auto r = waitState(**svc, kScmStopped, 1s, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "le service n'a pas atteint l'état attendu (état 3)");
  EXPECT_EQ(clock.sleeps, 5 + 4);  // 0, 0.3, 0.6, 0.9 then past 1 s at 1.2
}

TEST(ManagerTest, FirewallArguments) {
  fakeRunner run;
  // Console port 47822 gives the ports "47822,80".
  ASSERT_TRUE(ensureConsoleFirewall(run.runner(), 47822));
  EXPECT_EQ(run.calls,
            (std::vector<std::string>{
                "netsh | advfirewall | firewall | delete | rule | name=QuillBrook-Console",
                "netsh | advfirewall | firewall | add | rule | name=QuillBrook-Console | "
                "dir=in | action=allow | protocol=TCP | localport=47822,80 | "
                "profile=private | enable=yes"}));
  run.calls.clear();
  const base::Error denied = base::New("denied");
  run.answer = [&](const std::string& line) {
    // Every add fails and every delete succeeds.
    return platform::CmdResult{"", line.find("| add |") != std::string::npos ? denied : nullptr};
  };
  EXPECT_EQ(ensureConsoleFirewall(run.runner(), 1002).error(), denied);
  // ensureConsoleFirewall made 2 calls, and addFirewallRules stopped after the TCP rule's delete
  // and add, another 2.
  EXPECT_EQ(addFirewallRules(run.runner(), 1000).error(), denied);
  // The first add failed: the two other rules were not touched.
  EXPECT_EQ(run.calls.size(), 2u + 2u);
  // Without a Windows firewall the console rule is nothing to do.
  EXPECT_TRUE(ensureConsoleFirewall(47822));
}

// The test is skipped when python3 is absent. The cases cover a space, a plain path, a trailing
// backslash, an embedded quote and an empty argument.
TEST(ManagerTest, BinaryPathMatchesList2cmdline) {
  QB_REQUIRE_PROGRAM("python3");
  const std::vector<std::vector<std::string>> lines = {
      {"C:\\Program Files\\QuillBrook\\quillbrook.exe", "service"},
      {"C:\\QB\\quillbrook.exe", "service", "--state-dir", "C:\\QuillBrook-essai"},
      {"C:\\QB\\quillbrook.exe", "service", "--state-dir", "D:\\Données de Léa\\"},
      {"C:\\QB\\quillbrook.exe", "service", "--state-dir", "E:\\a\"b\\"},
      {"C:\\QB\\quillbrook.exe", ""},
  };
  // The lines go to Python as JSON on stdin, and the formatted lines come back in the same order.
  base::Json in = lines;
  auto r = testutil::Run({"python3", "-c",
                          "import json,subprocess,sys\n"
                          "print(json.dumps([subprocess.list2cmdline(l) for l in "
                          "json.load(sys.stdin)]))"},
                         base::DumpJSON(in));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto want = base::ParseJSON(r.out);
  ASSERT_TRUE(want);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first element of each line is the program and the rest are its arguments.
    std::vector<std::string> args(lines[i].begin() + 1, lines[i].end());
    EXPECT_EQ(binaryPath(lines[i][0], args), (*want)[i].get<std::string>());
  }
}

TEST(ManagerTest, NoServiceManagerOnThisSystem) {
  if (testutil::kWindows)
    GTEST_SKIP() << "Windows has a service manager (agenthost_windows_test drives it)";
  // On this system the factory still holds newManager, which gives the manager without a service
  // manager.
  auto m = managerFactory();
  ASSERT_TRUE(m);
  auto st = (*m)->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, platform::kSvcNotInstalled);
  EXPECT_EQ(st->PID, 0u);
  EXPECT_EQ(st->Detail, "");
  EXPECT_EQ((*m)->Start().error(), errServiceUnsupported());
  EXPECT_EQ((*m)->Stop().error(), errServiceUnsupported());
  EXPECT_EQ((*m)->Uninstall().error(), errServiceUnsupported());
  EXPECT_EQ((*m)->Install({}).err, errServiceUnsupported());
  // i18n::AsMsg must find a message in the unsupported error.
  EXPECT_NE(i18n::AsMsg(errServiceUnsupported()), nullptr);
}

}  // namespace
}  // namespace agent
