// The shared command helpers.
#include "agent/cmdutil.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "agent/fakemanager_test.h"
#include "agent/host/manager.h"
#include "agent/scopedenv_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::ScopedEnv;

// Fixture holding a fresh flag set whose errors and usage go to err; the state-dir option comes
// with flagSet itself (read back through f.stateDir), and heading() rebuilds the expected first
// usage line through i18n::D so the checks hold in any language.
struct TestSet {
  base::StringWriter err;
  cmdFlags f =
      flagSet("set-dest", err, "set-dest [--force] [--profile P] [--state-dir DIR] <chemin>");
  std::string* profile = profileFlag(*f.set);
  bool* force = f.set->Bool("force", false, "reprendre");
  std::string heading() const {
    return i18n::D("Usage : %s %s\n", "quillbrook",
                   i18n::D("set-dest [--force] [--profile P] [--state-dir DIR] <chemin>"));
  }
};

// Each case gives the arguments, the number of positionals required, whether parsing succeeds and
// whether the usage was printed.
TEST(ParseTest, CountsAndOptionSyntax) {
  struct Case {
    std::vector<std::string> args;
    // n is the exact count of positionals required: 0 means none, and -1 accepts any count, as
    // with {"a", "b"} and n=-1, which succeeds.
    int n;
    bool ok;
    bool usage;                     // the usage was printed
    std::vector<std::string> left;  // checked when it parsed, or when not empty
    bool force = false;
    std::string profile;
    std::string stateDir;
  };
  // For example, {"a", "b"} with n=1 fails with the usage but still leaves both words in Args(),
  // while {"a"} with n=1 succeeds.
  const Case cases[] = {
      {{"a"}, 1, true, false, {"a"}},
      {{"a", "b"}, 1, false, true, {"a", "b"}},
      {{}, 1, false, true, {}},
      {{"a", "b"}, -1, true, false, {"a", "b"}},
      {{}, 0, true, false, {}},
      {{"-force", "a"}, 1, true, false, {"a"}, true},
      {{"--force=false", "a"}, 1, true, false, {"a"}, false},
      // A boolean option never takes the next argument.
      {{"--force", "false"}, 1, true, false, {"false"}, true},
      // A value option takes the next argument, whatever it looks like.
      {{"--profile", "-x"}, 0, true, false, {}, false, "-x"},
      {{"-profile=Alice", "--state-dir", "/s", "d"}, 1, true, false, {"d"}, false, "Alice", "/s"},
      // Parsing stops at the first positional; "--" is consumed.
      {{"a", "--force"}, 1, false, true, {"a", "--force"}},
      {{"--", "--force"}, 1, true, false, {"--force"}},
      {{"--bogus"}, 0, false, true, {}},
      {{"--profile"}, 0, false, true, {}},
      {{"-force=maybe"}, 0, false, true, {}},
      {{"-h"}, 0, false, true, {}},
      {{"-help"}, 0, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " ") + " n=" + std::to_string(c.n));
    // A new TestSet for each case, because the flag values and the err buffer would otherwise
    // carry over from one case to the next.
    TestSet t;
    EXPECT_EQ(parse(*t.f.set, c.args, c.n), c.ok);
    // The usage counts as printed only when the heading appears somewhere in err.
    EXPECT_EQ(t.err.str().find(t.heading()) != std::string::npos, c.usage) << t.err.str();
    // On failure the leftovers are compared only when the case lists some, since a case like
    // {"--bogus"} has nothing meaningful to check there.
    if (c.ok || !c.left.empty()) {
      EXPECT_EQ(t.f.set->Args(), c.left);
    }
    // Option values are meaningful only after a successful parse.
    if (c.ok) {
      EXPECT_EQ(*t.force, c.force);
      EXPECT_EQ(*t.profile, c.profile);
      EXPECT_EQ(*t.f.stateDir, c.stateDir);
    }
  }
}

// A help request makes parse fail and print the usage, which starts with the heading and then
// lists each option indented by two spaces, value options followed by "string".
TEST(ParseTest, UsageListsTheOptions) {
  TestSet t;
  EXPECT_FALSE(parse(*t.f.set, {"-h"}, 0));
  const std::string& u = t.err.str();
  EXPECT_TRUE(u.starts_with(t.heading())) << u;
  for (std::string opt : {"  -force\n", "  -profile string\n", "  -state-dir string\n"}) {
    EXPECT_NE(u.find(opt), std::string::npos) << opt << " in " << u;
  }
  // The state-dir help text names its environment variable through the $%s form.
  EXPECT_NE(
      u.find(i18n::D("dossier unique de l'agent à la place des emplacements du système (ou $%s)",
                     "QUILLBROOK_STATE_DIR")),
      std::string::npos);
}

// parseInterspersed removes options wherever they stand and returns the remaining positionals in
// order; "--" itself is dropped.
TEST(ParseInterspersedTest, OptionsAfterPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    bool force;
  };
  const Case cases[] = {
      {{"rename", "Alice", "--force", "Bob"}, {"rename", "Alice", "Bob"}, true},
      {{"--force", "a"}, {"a"}, true},
      {{"a", "b"}, {"a", "b"}, false},
      {{}, {}, false},
      // After "--" an option-like word is a positional.
      {{"a", "--", "--force"}, {"a", "--force"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    TestSet t;
    auto got = parseInterspersed(*t.f.set, c.args);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*t.force, c.force);
    // A successful parse writes nothing to err.
    EXPECT_EQ(t.err.str(), "");
  }
  // An unknown option between positionals fails the whole parse and prints the usage.
  TestSet t;
  auto bad = parseInterspersed(*t.f.set, {"a", "--bogus", "b"});
  ASSERT_FALSE(bad);
  EXPECT_NE(t.err.str().find(t.heading()), std::string::npos);
}

// fail always returns the exit status 1 and writes one line: the program name, the command, " : "
// and the error in the default language.
TEST(FailTest, OneLineInTheDefaultLanguage) {
  base::StringWriter w;
  base::Error msg = i18n::Errorf("profil %s : %w", "Alice", base::New("disque plein"));
  EXPECT_EQ(fail(w, "set-dest", msg), 1);
  EXPECT_EQ(w.str(), "quillbrook set-dest : " + i18n::Localize(i18n::Default(), msg) + "\n");
  w.clear();
  // A plain base::New error is printed unchanged.
  EXPECT_EQ(fail(w, "run", base::New("ingest: brut")), 1);
  EXPECT_EQ(w.str(), "quillbrook run : ingest: brut\n");
}

// paths(dir, isAdmin) takes an explicit folder or the environment variable as an override and asks
// isAdmin only when neither is given; asked counts those calls.
TEST(PathsTest, AdministratorCheckOnlyWithoutOverride) {
  base::TempDir dir;
  int asked = 0;
  auto notAdmin = [&] {
    ++asked;
    return false;
  };
  {
    // A nullopt value unsets the variable for this block, so only the argument can supply an
    // override.
    ScopedEnv env("QUILLBROOK_STATE_DIR", std::nullopt);
    auto p = paths(dir.path(), notAdmin);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->override_dir);
    EXPECT_EQ(p->state, dir.path());
    EXPECT_EQ(asked, 0);

    // No folder and no variable: the administrator check runs once and its refusal carries a
    // translatable message.
    auto refused = paths("", notAdmin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(refused.error().text(),
              "droits administrateur nécessaires : ouvrir le Terminal (ou PowerShell) avec "
              "« Exécuter en tant qu'administrateur »");
    EXPECT_NE(i18n::AsMsg(refused.error()), nullptr);

    // With administrator rights the platform's default state folder is used, and it is not marked
    // as an override.
    auto admin = paths("", [] { return true; });
    ASSERT_TRUE(admin);
    EXPECT_FALSE(admin->override_dir);
    EXPECT_EQ(admin->state, *platform::DefaultStateDir());
  }
  {
    // With the variable set, no argument is needed and the check is still not asked: asked stays
    // at 1.
    ScopedEnv env("QUILLBROOK_STATE_DIR", dir.path());
    auto p = paths("", notAdmin);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->override_dir);
    EXPECT_EQ(asked, 1);
  }
}

// loadConfig tells three cases apart: no agent.json (an error naming the folder and the command to
// run first), an unreadable file, and a valid one.
TEST(LoadConfigTest, NotConfiguredNamesTheFolder) {
  base::TempDir dir;
  auto p = platform::Resolve(dir.path());
  ASSERT_TRUE(p);
  auto missing = loadConfig(*p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "agent pas encore configuré (" + dir.path() +
                ") : lancer d'abord « quillbrook install » (ou « quillbrook run »)");

  // A malformed file must give its own error, not the one saying the agent is not configured.
  ASSERT_TRUE(base::WriteFile(dir.Join("agent.json"), "{not json"));
  auto bad = loadConfig(*p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("agent pas encore configuré"), std::string::npos);

  config::Config cfg;
  cfg.agent_id = "0b5a3a4e-2b7f-4c1e-9a61-3f0e6c8d7a21";
  cfg.dest_dir = "/srv/photos";
  // config::Save writes agent.json into the given folder, the same file loadConfig reads.
  ASSERT_TRUE(config::Save(dir.path(), cfg));
  auto ok = loadConfig(*p);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->agent_id, cfg.agent_id);
  EXPECT_EQ(ok->dest_dir, "/srv/photos");
}

// humanBytes follows the process's default language, which is chosen once: each
// language runs in a child process of this test program.
constexpr uint64_t kSizes[] = {0, 999, 1000, 1500000, 123456789012, UINT64_MAX};

// Runs only when the parent sets the variable; each line is prefixed with "HB " so the parent can
// pick them out of the test framework's own output.
TEST(HumanBytesChild, Print) {
  if (!std::getenv("QB_HUMANBYTES_CHILD")) GTEST_SKIP() << "runs as a child of HumanBytesTest";
  for (uint64_t n : kSizes) {
    std::printf("HB %s\n", humanBytes(n).c_str());
  }
}

// Re-runs this test program once per locale, filtered to the child test, because the language is
// fixed for the life of a process.
TEST(HumanBytesTest, FiveLanguages) {
  const std::string self = testutil::SelfExe();
  ASSERT_FALSE(self.empty());
  // Units step by 1000 with one decimal: 1500000 gives 1.5 MB, 123456789012 gives 123.456, shown
  // as 123.5 GB, and UINT64_MAX, about 18.45 × 10^18, gives 18.4 EB; 999 stays in bytes.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"fr_FR.UTF-8", {"0 o", "999 o", "1,0 ko", "1,5 Mo", "123,5 Go", "18,4 Eo"}},
      {"en_GB.UTF-8", {"0 B", "999 B", "1.0 kB", "1.5 MB", "123.5 GB", "18.4 EB"}},
      {"de_DE.UTF-8", {"0 B", "999 B", "1,0 kB", "1,5 MB", "123,5 GB", "18,4 EB"}},
      {"es_ES.UTF-8", {"0 B", "999 B", "1,0 kB", "1,5 MB", "123,5 GB", "18,4 EB"}},
      {"it_IT.UTF-8", {"0 B", "999 B", "1,0 kB", "1,5 MB", "123,5 GB", "18,4 EB"}},
  };
  for (const auto& [locale, want] : cases) {
    SCOPED_TRACE(locale);
    // The three message variables are removed so that LC_ALL alone picks the language: with env -u
    // on POSIX, and through the same list of names and settings given to Run on Windows.
    auto r = testutil::kWindows
                 ? testutil::Run({self, "--gtest_filter=HumanBytesChild.Print"}, "",
                                 {"LC_MESSAGES", "LANG", "LANGUAGE", "LC_ALL=" + locale,
                                  "QB_HUMANBYTES_CHILD=1"})
                 : testutil::Run({"env", "-u", "LC_MESSAGES", "-u", "LANG", "-u", "LANGUAGE",
                                  "LC_ALL=" + locale, "QB_HUMANBYTES_CHILD=1", self,
                                  "--gtest_filter=HumanBytesChild.Print"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> got;
    for (std::string line : base::Split(r.out, "\n")) {
      // A Windows child writes its lines in text mode, ending them with "\r\n".
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with("HB ")) got.push_back(line.substr(3));
    }
    EXPECT_EQ(got, want);
  }
}

// restartIfRunning asks the status first and only stops and starts a running service; a failed
// stop means start is never tried, and either failure prints the manual hint to err.
TEST(RestartIfRunningTest, EachServiceState) {
  struct Case {
    std::string name;
    base::Result<svcStatus> status;
    base::Error stopErr, startErr;
    std::vector<std::string> calls;
    std::string out, err;
  };
  base::Error denied = base::New("accès refusé");
  const std::string hint =
      i18n::D("Redémarrage du service impossible (%v) : lancer « %s stop » puis « %s start ».\n",
              "accès refusé", "quillbrook", "quillbrook");
  const std::string foreground =
      i18n::D("Si l'agent tourne au premier plan (%s run), le relancer pour en tenir compte.\n",
              "quillbrook");
  // A stopped service gets no output; a service that is not installed, or a status query that
  // fails, gets the hint about restarting a foreground agent on out.
  const Case cases[] = {
      {"running",
       svcStatus{platform::kSvcRunning, 12},
       {},
       {},
       {"status", "stop", "start"},
       std::string(i18n::D("Service redémarré.")) + "\n",
       ""},
      {"stop fails",
       svcStatus{platform::kSvcRunning, 12},
       denied,
       {},
       {"status", "stop"},
       "",
       hint},
      {"start fails",
       svcStatus{platform::kSvcRunning, 12},
       {},
       denied,
       {"status", "stop", "start"},
       "",
       hint},
      {"stopped", svcStatus{platform::kSvcStopped}, {}, {}, {"status"}, "", ""},
      {"not installed", svcStatus{platform::kSvcNotInstalled}, {}, {}, {"status"}, foreground, ""},
      {"query fails",
       base::Result<svcStatus>(std::unexpected(denied)),
       {},
       {},
       {"status"},
       foreground,
       ""},
  };
  // managerFactory is global: it is saved here and restored at the end, which is always reached
  // since the loop uses only EXPECT checks.
  auto saved = managerFactory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<testing::fakeManager>();
    m->status = c.status;
    m->stopErr = c.stopErr;
    m->startErr = c.startErr;
    // The factory hands back the same fake, so its calls list records what restartIfRunning did.
    managerFactory = [m]() -> base::Result<managerPtr> { return m; };
    base::StringWriter out, err;
    restartIfRunning(out, err);
    EXPECT_EQ(m->calls, c.calls);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // No manager at all: nothing to restart, nothing said.
  managerFactory = []() -> base::Result<managerPtr> { return base::Fail(base::New("aucun")); };
  base::StringWriter out, err;
  restartIfRunning(out, err);
  EXPECT_EQ(out.str() + err.str(), "");
  managerFactory = saved;
}

// onHeadless is true only when one of the two variables is exactly "1"; "true", "01", " 1", "0"
// and "" all count as unset.
TEST(HeadlessTest, OnlyTheExactTextOne) {
  const std::tuple<std::optional<std::string>, std::optional<std::string>, bool> cases[] = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true}, {std::nullopt, "1", true},
      {"true", std::nullopt, false},       {"01", "0", false},        {" 1", "", false},
  };
  for (const auto& [qnap, docker, want] : cases) {
    ScopedEnv a("QUILLBROOK_QNAP", qnap);
    ScopedEnv b("QUILLBROOK_DOCKER", docker);
    ScopedEnv dsm("QUILLBROOK_DSM", "1");  // a Synology package has a desktop of its own
    EXPECT_EQ(onHeadless(), want) << qnap.value_or("-") << " " << docker.value_or("-");
  }
}

// Outside a container, the roots are the share's subfolders, sorted, with the two odd names in
// this tree left out; the default destination is a fixed subfolder of Multimedia.
TEST(NasRootsTest, QnapVolumesOrTheContainerFolder) {
  base::TempDir share;
  for (std::string name : {"Public", "Multimedia", "DataVol1_DATA", ".@hidden"}) {
    ASSERT_TRUE(base::MkdirAll(share.Join(name), 0755));
  }
  base::TempDir box;
  std::string photos = box.Join("photos");
  {
    ScopedEnv docker("QUILLBROOK_DOCKER", std::nullopt);
    EXPECT_EQ(nasRoots(share.path(), photos),
              (std::vector<std::string>{share.Join("Multimedia"), share.Join("Public")}));
    EXPECT_EQ(nasDefaultDest(share.path(), photos), share.Join("Multimedia/Fernhollow"));
  }
  // Inside a container the photos folder is the only root, and only when it exists as a directory;
  // the default destination is then that folder, or empty while it is absent.
  ScopedEnv docker("QUILLBROOK_DOCKER", "1");
  EXPECT_TRUE(nasRoots(share.path(), photos).empty());
  EXPECT_EQ(nasDefaultDest(share.path(), photos), "");
  // A plain file at that path does not count as a root.
  ASSERT_TRUE(base::WriteFile(photos, "not a folder"));
  EXPECT_TRUE(nasRoots(share.path(), photos).empty());
  ASSERT_TRUE(base::Remove(photos));
  ASSERT_TRUE(base::MkdirAll(photos, 0755));
  EXPECT_EQ(nasRoots(share.path(), photos), std::vector<std::string>{photos});
  EXPECT_EQ(nasDefaultDest(share.path(), photos), photos);
}

}  // namespace
}  // namespace agent
