// The dispatcher over a table of its own and through the built program.
#include "agent/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace agent {
namespace {

using testing::programPath;
using testing::runProgram;

// What the fake handlers saw.
std::string gCalled;
// Set by record and cleared by dispatch before each run, so an empty gCalled means no handler ran.
std::vector<std::string> gArgs;

// Returns 7, a code no dispatcher path produces itself (those give 0 or 2), so a 7 shows that the
// handler's own code was passed through.
int record(std::string_view name, const std::vector<std::string>& args, base::Writer& out) {
  gCalled = std::string(name);
  gArgs = args;
  (void)out.Write(std::string(name) + " ran\n");
  return 7;
}
// Each fake handler differs only in the name it records; the error stream is ignored.
int alpha(const std::vector<std::string>& a, base::Writer& out, base::Writer&) {
  return record("alpha", a, out);
}
int secret(const std::vector<std::string>& a, base::Writer& out, base::Writer&) {
  return record("secret", a, out);
}
int tray(const std::vector<std::string>& a, base::Writer& out, base::Writer&) {
  return record("tray", a, out);
}
int beta(const std::vector<std::string>& a, base::Writer& out, base::Writer&) {
  return record("beta", a, out);
}

// Out of alphabetical order on purpose: the usage keeps the table's order.
constexpr command kTable[] = {
    {"beta", "deuxième", beta},
    {"secret", "caché", secret, true},
    {"alpha", "premier", alpha},
    {"tray", "icône de la zone de notification (lancée à l'ouverture de session)", tray},
};
// A table without a "tray" row, for the companion fallback when the table lacks that command.
constexpr command kNoTray[] = {{"alpha", "premier", alpha}};

struct Outcome {
  int code;
  std::string out, err;
};

// Clears the globals, runs the table-taking overload into two StringWriters and returns the code
// with both captured texts.
Outcome dispatch(std::span<const command> table, std::vector<std::string> args,
                 bool trayBinary = false) {
  gCalled.clear();
  gArgs.clear();
  base::StringWriter out, err;
  int code = run(table, args, out, err, trayBinary);
  return {code, out.str(), err.str()};
}

std::string usageOf(std::span<const command> table) {
  base::StringWriter w;
  usage(table, w);
  return w.str();
}

// The expected text is built with the same i18n::D calls, so it holds in any locale; it checks the
// table order beta, alpha, tray and the hand-added version line.
TEST(DispatchTest, UsageKeepsTableOrderAndHidesHiddenRows) {
  std::string u = usageOf(kTable);
  std::string want =
      i18n::D("Usage : %s <commande> [options]\n\nCommandes :\n", "quillbrook") +
      base::Sprintf("  %-11s %s\n", "beta", i18n::D("deuxième")) +
      base::Sprintf("  %-11s %s\n", "alpha", i18n::D("premier")) +
      base::Sprintf("  %-11s %s\n", "tray", i18n::D(kTable[3].help)) +
      base::Sprintf("  %-11s %s\n", "version", i18n::D("affiche la version")) +
      std::string(i18n::D("\nChaque commande accepte --state-dir DIR (ou $QUILLBROOK_STATE_DIR) : "
                          "un dossier unique\nà la place des emplacements du système (essais, "
                          "plusieurs agents).\n"));
  EXPECT_EQ(u, want);
  EXPECT_EQ(u.find("secret"), std::string::npos);
  // The help words are dispatched but never listed in the usage.
  EXPECT_EQ(u.find("  help"), std::string::npos);
}

TEST(DispatchTest, Words) {
  struct Case {
    std::vector<std::string> args;
    bool tray;
    int code;
    std::string called;  // "" when no handler ran
    // usageOnOut requires out to be exactly the usage; usageOnErr only requires err to end with
    // it, since an unknown word puts an error line first.
    bool usageOnOut, usageOnErr;
  };
  const Case cases[] = {
      {{}, false, 2, "", false, true},
      {{"help"}, false, 0, "", true, false},
      {{"-h"}, false, 0, "", true, false},
      {{"--help"}, false, 0, "", true, false},
      {{"alpha", "x", "--y"}, false, 7, "alpha", false, false},
      {{"secret"}, false, 7, "secret", false, false},  // hidden rows are dispatched
      {{"Alpha"}, false, 2, "", false, true},          // words are case-sensitive
      {{"nope"}, false, 2, "", false, true},
      {{}, true, 7, "tray", false, false},  // the tray companion, with no argument
      {{"alpha"}, true, 7, "alpha", false, false},
  };
  // Computed once and compared against every case.
  const std::string u = usageOf(kTable);
  for (const Case& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " ") + (c.tray ? " (tray)" : ""));
    Outcome o = dispatch(kTable, c.args, c.tray);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(gCalled, c.called);
    EXPECT_EQ(o.out == u, c.usageOnOut);
    // The no-argument and unknown-word cases put usage on err, while help puts it on out.
    EXPECT_EQ(o.err.ends_with(u), c.usageOnErr);
  }
}

TEST(DispatchTest, HandlerGetsTheArgumentsAfterItsWord) {
  dispatch(kTable, {"alpha", "--profile", "Alice", "x"});
  EXPECT_EQ(gArgs, (std::vector<std::string>{"--profile", "Alice", "x"}));
  // In the tray companion case with no arguments, the tray handler receives an empty argument
  // list.
  dispatch(kTable, {}, true);
  EXPECT_TRUE(gArgs.empty());
}

// The tab in the word must come out escaped inside double quotes, checked literally at the end as
// well as against the translated format.
TEST(DispatchTest, UnknownCommandLineQuotesTheWord) {
  Outcome o = dispatch(kTable, {"bad\tword"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            i18n::D("%s : commande inconnue %q\n\n", "quillbrook", "bad\tword") + usageOf(kTable));
  EXPECT_NE(o.err.find("\"bad\\tword\""), std::string::npos);
}

// The companion falls back to dispatching "tray"; with no such row it reports "tray" as unknown,
// with no handler run and exit 2.
TEST(DispatchTest, TrayCompanionWithoutTrayCommandReportsIt) {
  Outcome o = dispatch(kNoTray, {}, true);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(gCalled, "");
  EXPECT_TRUE(o.err.starts_with(i18n::D("%s : commande inconnue %q\n\n", "quillbrook", "tray")));
}

TEST(DispatchTest, VersionPrintsTwoLines) {
  // The version fields are overridden so the output is predictable: the first value appears in the
  // version line and the second in the update line as the series.
  version::ScopedOverride o({"abc1234", "42", "", "", "2m"});
  for (std::string word : {"version", "-v", "--version"}) {
    SCOPED_TRACE(word);
    Outcome r = dispatch(kTable, {word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, base::Sprintf("quillbrook abc1234 (%s/%s)\n", version::OS(), version::Arch()) +
                         i18n::D("mise à jour automatique : désactivée (série %s)", "42") + "\n");
  }
}

// The path's directory is ignored, case is ignored, and an empty path is not a tray name.
TEST(DispatchTest, TrayNames) {
  const std::pair<std::string, bool> cases[] = {
      {"/opt/qb/quillbrook-tray", true},
      {"/opt/qb/QuillBrook-TRAY.exe", true},
      {"tray", true},
      {"/opt/qb/quillbrook", false},
      {"/opt/tray/quillbrook", false},  // only the file's own name counts
      {"", false},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(isTrayName(path), want) << path;
  }
}

// ---- the built program ----------------------------------------------------------

// The usage in French: every visible row of the table in its order, hidden rows left
// out, then version and the --state-dir note.
std::string frenchUsage() {
  // Built from the untranslated help strings of commands(), so these tests expect the built
  // program to print the French text unchanged.
  std::string u = "Usage : quillbrook <commande> [options]\n\nCommandes :\n";
  for (const command& c : commands()) {
    if (!c.hidden) u += base::Sprintf("  %-11s %s\n", c.name, c.help);
  }
  return u +
         "  version     affiche la version\n"
         "\n"
         "Chaque commande accepte --state-dir DIR (ou $QUILLBROOK_STATE_DIR) : un dossier unique\n"
         "à la place des emplacements du système (essais, plusieurs agents).\n";
}

TEST(ProgramTest, NoArgumentsHelpAndUnknown) {
  auto none = runProgram({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, frenchUsage());

  auto help = runProgram({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, frenchUsage());
  EXPECT_EQ(help.err, "");
  // Checks the column layout on a real row: "run" padded to 11 columns, then one space before its
  // help.
  EXPECT_NE(help.out.find("\n  run         lance l'agent au premier plan"), std::string::npos);
  // Hidden rows such as service never appear in the program's usage.
  EXPECT_EQ(help.out.find("  service"), std::string::npos);

  // A capitalised variant of set-dest is unknown because matching is case-sensitive, and the word
  // is echoed in double quotes.
  auto unknown = runProgram({"Set-dest"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            std::string("quillbrook : commande inconnue \"Set-dest\"\n\n") + frenchUsage());
}

TEST(ProgramTest, VersionInEnglishToo) {
  for (std::string word : {"version", "-v", "--version"}) {
    // An English locale shows that the update line is translated while the version line is not.
    auto r = runProgram({word}, programPath(), {"LC_ALL=en_US.UTF-8"});
    EXPECT_EQ(r.exit_code, 0) << word;
    auto lines = base::Split(r.out, "\n");
    ASSERT_EQ(lines.size(), 3u) << r.out;  // two lines and the final line end
    EXPECT_EQ(lines[0], version::String());
    EXPECT_TRUE(lines[1].starts_with("automatic update")) << lines[1];
    EXPECT_EQ(lines[2], "");
  }
}

// A link whose base name contains "tray" in any case makes the program start the tray when given
// no arguments.
TEST(ProgramTest, TrayNamedLinkTakesTheTrayPath) {
  base::TempDir dir;
  for (std::string name : {"quillbrook-tray", "QuillBrook-Tray"}) {
    std::string link = dir.path() + "/" + name;
    // The test is skipped where a symbolic link cannot be created.
    QB_SYMLINK_OR_SKIP(programPath(), link);
    auto r = runProgram({}, link);
    // The companion starts the tray, which on this system has no notification area,
    // where the program itself would print the usage alone.
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.err, "quillbrook tray : pas de zone de notification sur ce système\n") << r.err;
    // With a command word it is the ordinary dispatcher.
    EXPECT_EQ(runProgram({"help"}, link).out, frenchUsage());
  }
}

}  // namespace
}  // namespace agent
