// The installer's actions and the graphical uninstall over a recording desktop and a
// recording service manager, and the built program where there is no Windows desktop.
#include "agent/installer.h"

#include <gtest/gtest.h>

#include <optional>

#include "agent/fakemanager_test.h"
#include "agent/scopedenv_test.h"
#include "agent/svccmds.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"
#include "winui/winui.h"

namespace agent {
namespace {

using testing::fakeManager;
using testing::runProgram;
using testing::ScopedEnv;
using testing::scopedManager;

// Records every desktop operation: message boxes go to boxes, everything else goes to calls as
// text. Its defaults are a graphical, elevated desktop whose program sits in the product folder
// under ProgramFiles, so guiUninstall reaches its final removeProgramDir check and that check
// passes unless a test changes exe or env.
class fakeDesktop final : public installerDesktop {
 public:
  bool graphical = true;
  // The tray path in kTray is this path cut after its last backslash plus kTrayExe, as besideExe
  // builds it, and folderOf of it is the folder that kRemoveDir expects.
  base::Result<std::string> exe = std::string("C:\\Program Files\\QuillBrook\\quillbrook.exe");
  bool elevated = true;
  // Handed back by RunElevated. A value becomes guiUninstall's own exit code, and a failure drives
  // its refusal branch or its warning branch.
  base::Result<uint32_t> elevatedRun = 0u;
  std::vector<int> answers;  // the buttons pressed, in order; 0 once they run out
  std::map<std::string, std::string> env = {{"ProgramFiles", "C:\\Program Files"}};

  struct box {
    std::string text;
    uint32_t flags;
  };
  std::vector<box> boxes;
  std::vector<std::string> calls;  // every other operation, in order
  int boxesBeforeDetached = -1;    // boxes shown before the last detached start

  bool Graphical() override { return graphical; }
  base::Result<std::string> Executable() override { return exe; }
  bool Elevated() override { return elevated; }
  base::Result<uint32_t> RunElevated(std::string_view program,
                                     const std::vector<std::string>& args) override {
    calls.push_back("elevated " + std::string(program) + " | " + base::JoinStrings(args, " | "));
    return elevatedRun;
  }
  int Message(std::string_view text, uint32_t flags) override {
    boxes.push_back({std::string(text), flags});
    // Zero is neither kIdYes nor kIdNo, so once the queue is empty guiUninstall takes any further
    // box as closed and returns 2.
    if (answers.empty()) return 0;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  base::Error Run(std::string_view name, const std::vector<std::string>& args) override {
    calls.push_back("run " + std::string(name) + " | " + base::JoinStrings(args, " | "));
    // Always fails, like taskkill with no tray running. endTrays ignores the result, so this
    // failure must change no outcome.
    return base::New("exit status 128");  // no tray running
  }
  base::Result<void> StartDetached(std::string_view name, std::string_view argText) override {
    calls.push_back("detached " + std::string(name) + " " + std::string(argText));
    // Taking the box count at this moment lets a test prove that no box was shown after the
    // folder's removal was scheduled.
    boxesBeforeDetached = static_cast<int>(boxes.size());
    return {};
  }
  base::Result<void> DeleteUninstallKey() override {
    calls.push_back("delete key");
    return {};
  }
  void LaunchTrayInSession(std::string_view program,
                           const std::vector<std::string>& args) override {
    calls.push_back("tray " + std::string(program) + " | " + base::JoinStrings(args, " | "));
  }
  std::string Getenv(std::string_view name) override {
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  }
};

// These strings are built the same way the fake formats its calls. kTaskkill comes from endTrays,
// kTray from msiInstall with the default exe, and kRemoveDir from removeProgramDir with the
// default folder, keeping the quotes around the path.
constexpr std::string_view kTaskkill = "run taskkill | /F | /IM | quillbrook-tray.exe";
constexpr std::string_view kTray =
    "tray C:\\Program Files\\QuillBrook\\quillbrook-tray.exe | tray | --open | pair";
constexpr std::string_view kRemoveDir =
    "detached cmd /c ping -n 4 127.0.0.1 >nul & rmdir /s /q \"C:\\Program Files\\QuillBrook\"";

// An agent folder given through the environment, as the installer's commands take no
// --state-dir of their own.
struct InstallerFixture {
  // Members are initialised in declaration order. state needs dir, and env needs state, so these
  // three must stay in this order.
  base::TempDir dir;
  std::string state = dir.Join("etat");
  ScopedEnv env{"QUILLBROOK_STATE_DIR", state};
  // The recording service manager. Tests read its calls list ("install", "uninstall") and set its
  // installed.err or uninstallErr to make those steps fail.
  std::shared_ptr<fakeManager> m = std::make_shared<fakeManager>();
  scopedManager scoped{m};
  fakeDesktop d;
  base::StringWriter out, err;

  // nullopt whenever config::Load fails. The purge tests use a missing configuration as the sign
  // that the purge happened.
  std::optional<config::Config> cfg() {
    auto c = config::Load(state);
    if (!c) return std::nullopt;
    return *c;
  }
  // Counts the "install" entries the manager recorded, plus n. It shows how many installAgent
  // attempts reached the manager.
  int installed(int n = 0) {
    int count = 0;
    for (const std::string& c : m->calls)
      count += c == "install" ? 1 : 0;
    return count + n;
  }
};

// Covers trimming, case-insensitive matching of both system account spellings, and machine
// accounts ending in "$". For example, " bob " with CORP is trimmed to "bob"; it has no backslash,
// and CORP is neither empty nor NT AUTHORITY in any case, so the result is "CORP\bob". "OTHER\bob"
// keeps its own domain.
TEST(MSIAccountTest, OwnerFromTheInstallersUser) {
  struct Case {
    std::string user, domain, account;
    bool noUser;
  } cases[] = {
      {"", "CORP", "", true},
      {"  SYSTEM  ", "CORP", "SYSTEM", true},
      {"system", "", "system", true},
      {"système", "CORP", "système", true},
      {"SYSTÈME", "CORP", "SYSTÈME", true},
      {"PC-01$", "CORP", "PC-01$", true},
      {" bob ", "CORP", "CORP\\bob", false},
      {"bob", "NT AUTHORITY", "bob", false},
      {"bob", "nt authority", "bob", false},
      {"bob", "", "bob", false},
      {"OTHER\\bob", "CORP", "OTHER\\bob", false},
  };
  for (const Case& c : cases) {
    const msiAccount a = msiAccountFor(c.user, c.domain);
    EXPECT_EQ(a.noUser, c.noUser) << c.user;
    EXPECT_EQ(a.account, c.account) << c.user;
  }
}

TEST(EnvBlockTest, EntriesInUTF16EachEndedByZeroThenOneMore) {
  using units = std::vector<char16_t>;
  // An empty list still gets its terminating zero. In the second case, é is U+00E9, one code unit.
  EXPECT_EQ(envBlock({}), units{0});
  EXPECT_EQ(envBlock({"A=1", "B=é"}), (units{u'A', u'=', u'1', 0, u'B', u'=', 0xE9, 0, 0}));
  // A character outside the first plane takes two code units.
  EXPECT_EQ(envBlock({"X=😀"}), (units{u'X', u'=', 0xD83D, 0xDE00, 0, 0}));
  // An entry holding a zero cannot be written in the block.
  EXPECT_EQ(envBlock({std::string("A=1\0B", 5), "C=2"}), (units{u'C', u'=', u'2', 0, 0}));
}

// Both paths are cleaned with either separator before a case-insensitive comparison. For example,
// "…\Autre\..\QuillBrook" cleans to the product folder and matches. A trailing backslash on
// ProgramFiles gives a doubled separator, which cleaning removes. The command keeps the caller's
// spelling of the folder, not the ProgramFiles one.
TEST(RemoveProgramDirTest, OnlyTheProductFolderUnderProgramFiles) {
  struct Case {
    std::string dir, programFiles;
    std::string removed;  // the folder in the command; empty: nothing started
  } cases[] = {
      {"C:\\Program Files\\QuillBrook", "C:\\Program Files", "C:\\Program Files\\QuillBrook"},
      {"c:\\program files\\quillbrook\\", "C:\\Program Files", "c:\\program files\\quillbrook"},
      {"C:/Program Files/QuillBrook", "C:\\Program Files\\", "C:\\Program Files\\QuillBrook"},
      {"C:\\Program Files\\Autre\\..\\QuillBrook", "C:\\Program Files",
       "C:\\Program Files\\QuillBrook"},
      {"C:\\Program Files\\QuillBrook\\..\\Autre", "C:\\Program Files", ""},
      {"C:\\Program Files\\QuillBrookX", "C:\\Program Files", ""},
      {"D:\\Apps\\QuillBrook", "C:\\Program Files", ""},
      {"C:\\Program Files", "C:\\Program Files", ""},
      {"C:\\Program Files\\QuillBrook", "", ""},
  };
  for (const Case& c : cases) {
    fakeDesktop d;
    d.env = {{"ProgramFiles", c.programFiles}};
    removeProgramDir(c.dir, d);
    // An empty ProgramFiles, a sibling name, the parent folder or another drive must start nothing
    // at all.
    if (c.removed.empty()) {
      EXPECT_TRUE(d.calls.empty()) << c.dir;
    } else {
      EXPECT_EQ(d.calls, std::vector<std::string>{"detached cmd /c ping -n 4 127.0.0.1 >nul & "
                                                  "rmdir /s /q \"" +
                                                  c.removed + "\""})
          << c.dir;
    }
  }
}

TEST(MSIInstallTest, NoOwnerIsOneInstallationThenTheTray) {
  // Each of these users takes the no-owner path directly. That means one installAgent call and no
  // fallback, no taskkill, and only the tray launch on the desktop.
  for (std::string user : {"", " SYSTEM ", "système", "PC-01$"}) {
    InstallerFixture f;
    ASSERT_EQ(msiInstall({"--user", user}, f.out, f.err, f.d), 0) << user << f.err.str();
    EXPECT_EQ(f.err.str(), "") << user;
    EXPECT_EQ(f.installed(), 1) << user;
    EXPECT_EQ(f.d.calls, std::vector<std::string>{std::string(kTray)}) << user;
    ASSERT_TRUE(f.cfg());
    EXPECT_EQ(f.cfg()->target_user_sid, "");
    EXPECT_NE(f.out.str().find(
                  i18n::D("Fernhollow est installé (%s).\n", platform::kSvcNotInstalled.String())),
              std::string::npos);
  }
}

// An owner that cannot be found falls back to an installation without one.
TEST(MSIInstallTest, UnknownAccountFallsBackToNoOwner) {
  InstallerFixture f;
  // msiAccountFor qualifies "bob" as "CORP\bob". The first attempt fails on that account and
  // writes one line, and the count of 1 shows that it stopped before the manager's install. The
  // no-owner fallback then succeeds and the tray starts.
  f.d.env["USERDOMAIN"] = "CORP";
  ASSERT_EQ(msiInstall({"--user", "bob"}, f.out, f.err, f.d), 0) << f.err.str();
  const std::string e = f.err.str();
  EXPECT_EQ(e.rfind("quillbrook install : ", 0), 0u) << e;
  EXPECT_NE(e.find("\"CORP\\\\bob\""), std::string::npos) << e;
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
  EXPECT_EQ(f.installed(), 1);
  EXPECT_EQ(f.d.calls, std::vector<std::string>{std::string(kTray)});
  EXPECT_EQ(f.cfg()->target_user_sid, "");

  // Both installations failing fail the action, and no tray is started.
  InstallerFixture g;
  // The fallback also fails at the manager, so the error stream holds the account line and then
  // the manager's line. msiInstall returns before it asks for the program path, so no tray starts.
  g.m->installed.err = base::New("accès refusé");
  EXPECT_EQ(msiInstall({"--user", "bob"}, g.out, g.err, g.d), 1);
  EXPECT_NE(g.err.str().find("\nquillbrook install : accès refusé\n"), std::string::npos)
      << g.err.str();
  EXPECT_TRUE(g.d.calls.empty());
  InstallerFixture h;
  h.m->installed.err = base::New("accès refusé");
  // For the system account there is no fallback: exactly one attempt and one error line.
  EXPECT_EQ(msiInstall({"--user", "SYSTEM"}, h.out, h.err, h.d), 1);
  EXPECT_EQ(h.err.str(), "quillbrook install : accès refusé\n");
  EXPECT_EQ(h.installed(), 1);
}

TEST(MSIInstallTest, NoProgramPathNoTrayAndBadUsage) {
  InstallerFixture f;
  // When the program path cannot be found, the installation still succeeds and only the tray
  // launch is skipped.
  f.d.exe = base::Fail(base::New("introuvable"));
  EXPECT_EQ(msiInstall({"--user", "SYSTEM"}, f.out, f.err, f.d), 0) << f.err.str();
  EXPECT_TRUE(f.d.calls.empty());
  // --state-dir is accepted and not used; a positional argument is bad usage.
  InstallerFixture g;
  // The state goes to QUILLBROOK_STATE_DIR, so the configuration exists there and the folder named
  // by the flag is never created.
  EXPECT_EQ(msiInstall({"--state-dir", g.dir.Join("ailleurs"), "--user", ""}, g.out, g.err, g.d), 0)
      << g.err.str();
  EXPECT_TRUE(g.cfg());
  EXPECT_FALSE(base::Stat(g.dir.Join("ailleurs")));
  EXPECT_EQ(msiInstall({"de-trop"}, g.out, g.err, g.d), 2);
}

// Only the exact text "1" purges. A bare --purge is bad usage because the flag needs a value.
TEST(MSIUninstallTest, PurgeOnlyForTheTextOne) {
  struct Case {
    std::vector<std::string> args;
    bool purged;
  } cases[] = {
      {{"--purge=1"}, true},   {{"--purge", "1"}, true}, {{}, false},
      {{"--purge=0"}, false},  {{"--purge=yes"}, false}, {{"--purge=true"}, false},
      {{"--purge=01"}, false},
  };
  for (const Case& c : cases) {
    InstallerFixture f;
    ASSERT_EQ(msiInstall({"--user", "SYSTEM"}, f.out, f.err, f.d), 0);
    f.d.calls.clear();
    ASSERT_EQ(msiUninstall(c.args, f.out, f.err, f.d), 0) << f.err.str();
    // endTrays runs before the uninstall, so taskkill is the desktop's only call.
    EXPECT_EQ(f.d.calls, std::vector<std::string>{std::string(kTaskkill)});
    EXPECT_EQ(f.m->calls.back(), "uninstall");
    EXPECT_EQ(f.cfg().has_value(), !c.purged) << base::JoinStrings(c.args, " ");
  }
  InstallerFixture f;
  EXPECT_EQ(msiUninstall({"--purge"}, f.out, f.err, f.d), 2);
  // A failing uninstallAgent is reported through fail under the msi-uninstall name and gives 1.
  f.m->uninstallErr = base::New("refusé");
  EXPECT_EQ(msiUninstall({}, f.out, f.err, f.d), 1);
  EXPECT_NE(f.err.str().find("quillbrook msi-uninstall : refusé\n"), std::string::npos)
      << f.err.str();
}

// Translates with the system language, the same lookup guiUninstall uses, so the expected texts
// hold whatever locale the test runs under.
std::string tr(std::string_view fr) {
  return std::string(i18n::T(i18n::System(), fr));
}

// kAsk and kKeep must match guiUninstall's source texts character for character, since those texts
// are also the translation keys.
const std::string kAsk =
    "Désinstaller Fernhollow de cet ordinateur ?\n\nVos photos ne sont jamais "
    "supprimées.";
const std::string kKeep =
    "Garder les appareils appairés et la clé de l'ordinateur ?\n\nOui : une réinstallation "
    "retrouvera tout, sans réappairer les appareils.\nNon : tout est effacé (les appareils "
    "devront être réappairés).";

// An unelevated run asks nothing and touches no service. It reruns the program elevated without
// the state folder and passes that run's exit code on as its own. Only a refusal of the prompt
// gives 2 on its own.
TEST(GuiUninstallTest, UnelevatedRunsItselfElevated) {
  struct Case {
    bool quiet;
    base::Result<uint32_t> ran;
    int code;
    std::string args;
  } cases[] = {
      {false, 0u, 0, "uninstall | --gui"},
      {true, 1u, 1, "uninstall | --gui | --quiet"},
      {false, 2u, 2, "uninstall | --gui"},
      {false, base::Fail(winui::ErrElevationRefused()), 2, "uninstall | --gui"},
  };
  for (const Case& c : cases) {
    InstallerFixture f;
    f.d.elevated = false;
    f.d.elevatedRun = c.ran;
    EXPECT_EQ(guiUninstall(f.state, c.quiet, f.out, f.err, f.d), c.code);
    EXPECT_EQ(f.d.calls, std::vector<std::string>{
                             "elevated C:\\Program Files\\QuillBrook\\quillbrook.exe | " + c.args});
    EXPECT_TRUE(f.d.boxes.empty());
    EXPECT_TRUE(f.m->calls.empty());
  }
  InstallerFixture f;
  f.d.elevated = false;
  // Any other elevation failure gives one warning box with the error, and exit code 1.
  f.d.elevatedRun = base::Fail(base::New("ShellExecuteEx : erreur 2"));
  EXPECT_EQ(guiUninstall(f.state, false, f.out, f.err, f.d), 1);
  ASSERT_EQ(f.d.boxes.size(), 1u);
  EXPECT_EQ(f.d.boxes[0].text, i18n::T(i18n::System(), "Désinstallation impossible : %s",
                                       "ShellExecuteEx : erreur 2"));
  EXPECT_EQ(f.d.boxes[0].flags, kMbWarning);
}

// Every way the questions can be answered, and what each leaves behind.
TEST(GuiUninstallTest, QuestionsDecideAndRefusalsChangeNothing) {
  struct Case {
    std::string name;
    bool quiet;
    std::vector<int> answers;
    int code;
    int boxes;  // boxes shown
    bool uninstalled, purged;
  } cases[] = {
      {"non", false, {kIdNo}, 2, 1, false, false},
      {"fermée", false, {0}, 2, 1, false, false},
      {"oui puis annuler", false, {kIdYes, 2}, 2, 2, false, false},
      {"oui puis fermée", false, {kIdYes, 0}, 2, 2, false, false},
      {"oui puis oui", false, {kIdYes, kIdYes}, 0, 3, true, false},
      {"oui puis non", false, {kIdYes, kIdNo}, 0, 3, true, true},
      {"sans question", true, {}, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    InstallerFixture f;
    ASSERT_EQ(msiInstall({"--user", "SYSTEM"}, f.out, f.err, f.d), 0);
    f.d.calls.clear();
    f.m->calls.clear();
    f.d.answers = c.answers;
    EXPECT_EQ(guiUninstall(f.state, c.quiet, f.out, f.err, f.d), c.code) << c.name;
    ASSERT_EQ(static_cast<int>(f.d.boxes.size()), c.boxes) << c.name;
    if (c.boxes >= 1) {
      EXPECT_EQ(f.d.boxes[0].text, tr(kAsk));
      EXPECT_EQ(f.d.boxes[0].flags, kMbYesNoQuestion);
    }
    if (c.boxes >= 2) {
      EXPECT_EQ(f.d.boxes[1].text, tr(kKeep));
      EXPECT_EQ(f.d.boxes[1].flags, kMbYesNoCancelQuestion);
    }
    if (c.boxes >= 3) {
      // No photos folder chosen: nothing to point at.
      EXPECT_EQ(f.d.boxes[2].text, tr("Fernhollow est désinstallé."));
      EXPECT_EQ(f.d.boxes[2].flags, kMbInformation);
    }
    if (c.uninstalled) {
      // After an uninstall the desktop order is fixed: taskkill first, then the entry's deletion,
      // then the folder removal.
      EXPECT_EQ(f.m->calls, std::vector<std::string>{"uninstall"}) << c.name;
      EXPECT_EQ(f.d.calls, (std::vector<std::string>{std::string(kTaskkill), "delete key",
                                                     std::string(kRemoveDir)}))
          << c.name;
      // The folder's removal starts once the last box is closed, not while it is read.
      EXPECT_EQ(f.d.boxesBeforeDetached, c.boxes) << c.name;
    } else {
      EXPECT_TRUE(f.m->calls.empty()) << c.name;
      EXPECT_TRUE(f.d.calls.empty()) << c.name;
    }
    // A purge deletes the configuration, so cfg comes back empty only in the purge case.
    EXPECT_EQ(f.cfg().has_value(), !c.purged) << c.name;
  }
}

TEST(GuiUninstallTest, FinalMessageListsEveryPhotosFolderMainFirst) {
  // The main folder comes from installAgent and Léa's from a second profile. The final box lists
  // them in AllProfiles order, joined by newlines.
  InstallerFixture f;
  const std::string main = f.dir.Join("photos-principal");
  ASSERT_EQ(installAgent({.dest = main, .noUser = true}, f.out, f.err), 0) << f.err.str();
  config::Config c = *f.cfg();
  auto added = c.AddProfile("Léa", "", "");
  ASSERT_TRUE(added);
  config::Profile lea = *added;
  lea.dest_dir = f.dir.Join("photos-léa");
  ASSERT_TRUE(c.UpdateProfile(lea));
  ASSERT_TRUE(config::Save(f.state, c));
  // Run from elsewhere than the product folder: the program stays.
  f.d.exe = std::string("D:\\Outils\\quillbrook.exe");
  f.d.answers = {kIdYes, kIdYes};
  ASSERT_EQ(guiUninstall(f.state, false, f.out, f.err, f.d), 0);
  ASSERT_EQ(f.d.boxes.size(), 3u);
  EXPECT_EQ(f.d.boxes[2].text,
            tr("Fernhollow est désinstallé.") + i18n::T(i18n::System(),
                                                        "\n\nVos photos sont toujours dans :\n%s",
                                                        main + "\n" + lea.dest_dir));
  EXPECT_EQ(f.d.calls, (std::vector<std::string>{std::string(kTaskkill), "delete key"}));
}

TEST(GuiUninstallTest, FailuresAreWarningBoxes) {
  InstallerFixture f;
  ASSERT_EQ(msiInstall({"--user", "SYSTEM"}, f.out, f.err, f.d), 0);
  f.d.calls.clear();
  // endTrays has already run when uninstallAgent fails. The applications-list entry is not deleted
  // and the removal is not scheduled, and quiet does not silence the warning box.
  f.m->uninstallErr = base::New("accès refusé");
  EXPECT_EQ(guiUninstall(f.state, true, f.out, f.err, f.d), 1);
  ASSERT_EQ(f.d.boxes.size(), 1u);
  EXPECT_EQ(f.d.boxes[0].text,
            i18n::T(i18n::System(), "Désinstallation incomplète : %s", "accès refusé"));
  EXPECT_EQ(f.d.boxes[0].flags, kMbWarning);
  // The entry and the program folder stay for another try.
  EXPECT_EQ(f.d.calls, std::vector<std::string>{std::string(kTaskkill)});

  // Without message boxes the graphical uninstall is refused on the error stream.
  InstallerFixture g;
  // A desktop without message boxes is refused before any question, through fail on the error
  // stream.
  g.d.graphical = false;
  EXPECT_EQ(guiUninstall(g.state, false, g.out, g.err, g.d), 1);
  EXPECT_EQ(g.err.str().rfind("quillbrook uninstall : ", 0), 0u);
  EXPECT_TRUE(g.d.boxes.empty());
}

TEST(GuiUninstallTest, DialogsInTheSystemLanguage) {
  for (std::string lang : {"de", "fr"}) {
    InstallerFixture f;
    // LC_ALL sets the system language. The German case also checks that a translation exists,
    // rather than the French key being shown unchanged.
    ScopedEnv lc("LC_ALL", lang == "de" ? "de_DE.UTF-8" : "fr_FR.UTF-8");
    f.d.answers = {kIdNo};
    EXPECT_EQ(guiUninstall(f.state, false, f.out, f.err, f.d), 2);
    ASSERT_EQ(f.d.boxes.size(), 1u);
    EXPECT_EQ(f.d.boxes[0].text, i18n::T(lang, kAsk));
    if (lang == "de") {
      EXPECT_NE(f.d.boxes[0].text, kAsk);
    }
  }
}

// Where there is no Windows service manager nor desktop, through the built program.
TEST(InstallerCommandsTest, BuiltProgramWithoutTheWindowsDesktop) {
  // On Windows the built program would reach the real service manager and desktop.
  if (testutil::kWindows)
    GTEST_SKIP() << "Windows has the desktop: the installer's actions are "
                    "scripts/test-windows-tray's";
  base::TempDir dir;
  const std::vector<std::string> env{"QUILLBROOK_STATE_DIR=" + dir.Join("etat"), "USERDOMAIN=CORP"};
  // Without a Windows service manager, the installation fails with one error line.
  auto r = runProgram({"msi-install", "--user", "SYSTEM"}, testing::programPath(), env);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("quillbrook install : ", 0), 0u) << r.err;

  // The account first, then the installation without owner: two failure lines.
  r = runProgram({"msi-install", "--user", "bob"}, testing::programPath(), env);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("quillbrook install : utilisateur \"CORP\\\\bob\" introuvable", 0), 0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;

  r = runProgram({"msi-uninstall", "--purge=1"}, testing::programPath(), env);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("quillbrook msi-uninstall : ", 0), 0u) << r.err;
  r = runProgram({"msi-uninstall", "--purge"}, testing::programPath(), env);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;

  // The posix desktop reports itself as not graphical, so the command fails with the exact
  // unsupported-platform text.
  r = runProgram({"uninstall", "--gui", "--state-dir", dir.Join("etat")});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "quillbrook uninstall : platform: non pris en charge sur ce système\n");

  // The installer's rows are dispatched but never listed.
  r = runProgram({"help"});
  // The msi- commands run when called, but help never lists them.
  EXPECT_EQ(r.out.find("msi-"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace agent
