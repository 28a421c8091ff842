// The container supervisor run as a real process over small shell-script children:
// restarts after exit code 3, exit codes passed on, signals forwarded, orphans reaped
// as a subreaper and as the first process of a PID namespace.
#include "agent/supervise.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "agent/child_test.h"
#include "base/file.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::child;

std::string probePath() {
  return std::string(QB_BINARY_DIR) + "/agent/supervise_probe";
}

const std::vector<std::string> kFrench = {"LC_ALL=fr_FR.UTF-8"};

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A child script in dir; "$d" is the folder, "$n" the number of this run (1, 2, ...).
std::string script(const base::TempDir& dir, const std::string& body) {
  std::string path = dir.Join("child.sh");
  std::string text = "d='" + dir.path() +
                     "'\n"
                     "n=$(( $(cat \"$d/runs\" 2>/dev/null || echo 0) + 1 ))\n"
                     "echo $n > \"$d/runs\"\n" +
                     body;
  EXPECT_TRUE(base::WriteFile(path, text));
  return path;
}

std::string readJoined(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? base::ReplaceAll(*r, "\n", "") : "";
}

TEST(SuperviseTest, RestartsAChildThatAsksForItThenPassesItsCodeOn) {
  base::TempDir dir;
  std::string s = script(dir, "[ $n -lt 3 ] && exit 3\nexit 5\n");
  child sup({probePath(), "/bin/sh", s}, kFrench, dir);
  ASSERT_TRUE(sup.started());
  EXPECT_EQ(sup.wait(), 5);
  EXPECT_EQ(readJoined(dir.Join("runs")), "3");
  EXPECT_EQ(count(sup.err(), "relance de Fernhollow\n"), 2u) << sup.err();
}

TEST(SuperviseTest, ExitCodesOtherThanRestart) {
  const std::pair<std::string, int> cases[] = {
      {"exit 0\n", 0},
      {"exit 1\n", 1},
      {"exit 42\n", 42},
      // A child that a signal ended has no exit code: the supervisor gives -1 (255).
      {"kill -KILL $$\n", 255},
  };
  for (const auto& [body, want] : cases) {
    base::TempDir dir;
    child sup({probePath(), "/bin/sh", script(dir, body)}, kFrench, dir);
    EXPECT_EQ(sup.wait(), want) << body;
    EXPECT_EQ(readJoined(dir.Join("runs")), "1") << body;
    EXPECT_EQ(count(sup.err(), "relance"), 0u) << body << sup.err();
  }
}

TEST(SuperviseTest, AChildThatCannotStart) {
  base::TempDir dir;
  child sup({probePath(), dir.Join("missing")}, kFrench, dir);
  EXPECT_EQ(sup.wait(), 1);
  EXPECT_NE(sup.err().find("quillbrook docker : "), std::string::npos) << sup.err();
}

// The child traps the signal, notes it and exits 3 as a restarting agent would: a
// forwarded stop is never followed by a restart.
TEST(SuperviseTest, ForwardsStopSignalsAndThenDoesNotRestart) {
  for (int sig : {SIGTERM, SIGINT}) {
    base::TempDir dir;
    std::string name = sig == SIGTERM ? "TERM" : "INT";
    std::string s = script(dir, "trap 'echo " + name + " > \"$d/got\"; exit 3' " + name +
                                    "\n"
                                    "touch \"$d/ready\"\n"
                                    "while :; do sleep 0.05; done\n");
    child sup({probePath(), "/bin/sh", s}, kFrench, dir);
    ASSERT_TRUE(testutil::WaitFor([&] { return base::Stat(dir.Join("ready")).has_value(); },
                                  std::chrono::seconds(30)));
    sup.signal(sig);
    EXPECT_EQ(sup.wait(), 3) << name;
    EXPECT_EQ(readJoined(dir.Join("got")), name);
    EXPECT_EQ(readJoined(dir.Join("runs")), "1");
    EXPECT_EQ(count(sup.err(), "relance"), 0u) << sup.err();
  }
}

// The first run leaves a grandchild behind and asks for a restart; the grandchild ends
// once the test says so, after its parent: re-parented to the supervisor, it must be
// reaped there and not stay a zombie.
std::string orphanScript(const base::TempDir& dir, const std::string& secondRun) {
  return script(dir,
                "if [ $n = 1 ]; then\n"
                "  ( while [ ! -e \"$d/go\" ]; do sleep 0.05; done ) &\n"
                "  echo $! > \"$d/orphan\"\n"
                "  exit 3\n"
                "fi\n" +
                    secondRun);
}

bool gone(const std::string& pid) {
  return !pid.empty() && !base::Stat("/proc/" + pid).has_value();
}

TEST(SuperviseTest, ReapsOrphansAsASubreaper) {
  base::TempDir dir;
  std::string s = orphanScript(dir, "while [ ! -e \"$d/done\" ]; do sleep 0.05; done\nexit 7\n");
  child sup({probePath(), "--subreaper", "/bin/sh", s}, kFrench, dir);
  ASSERT_TRUE(testutil::WaitFor([&] { return readJoined(dir.Join("runs")) == "2"; },
                                std::chrono::seconds(30)));
  std::string orphan = readJoined(dir.Join("orphan"));
  ASSERT_FALSE(orphan.empty());
  ASSERT_TRUE(base::WriteFile(dir.Join("go"), ""));
  // A zombie keeps its /proc entry until its parent waits for it.
  EXPECT_TRUE(testutil::WaitFor([&] { return gone(orphan); }, std::chrono::seconds(30)))
      << readJoined("/proc/" + orphan + "/stat");
  ASSERT_TRUE(base::WriteFile(dir.Join("done"), ""));
  EXPECT_EQ(sup.wait(), 7);
}

// The process that unshare --fork started: the supervisor as seen from outside.
std::string firstChildOf(pid_t pid) {
  std::string p = std::to_string(pid);
  auto r = base::ReadFile("/proc/" + p + "/task/" + p + "/children");
  if (!r) return "";
  auto f = base::Fields(*r);
  return f.empty() ? "" : std::string(f.front());
}

TEST(SuperviseTest, AsTheFirstProcessOfAPidNamespace) {
  QB_REQUIRE_PROGRAM("unshare");
  if (testutil::Run({"unshare", "--pid", "--fork", "--mount-proc", "true"}).exit_code != 0) {
    GTEST_SKIP() << "cannot make PID namespaces here";
  }
  base::TempDir dir;
  // The second run sees the namespace's own /proc: it waits there for the orphan to be
  // reaped, then waits for a forwarded TERM.
  std::string s = orphanScript(dir,
                               "touch \"$d/go\"\n"
                               "o=$(cat \"$d/orphan\")\n"
                               "while [ -e /proc/$o ]; do sleep 0.05; done\n"
                               "echo $$ > \"$d/reaped\"\n"
                               "trap 'echo TERM > \"$d/got\"; exit 3' TERM\n"
                               "while :; do sleep 0.05; done\n");
  child ns({"unshare", "--pid", "--fork", "--mount-proc", probePath(), "/bin/sh", s}, kFrench, dir);
  ASSERT_TRUE(ns.started());
  EXPECT_TRUE(testutil::WaitFor([&] { return !readJoined(dir.Join("reaped")).empty(); },
                                std::chrono::seconds(30)))
      << "orphan never reaped";
  std::string sup;
  ASSERT_TRUE(testutil::WaitFor([&] { return !(sup = firstChildOf(ns.pid())).empty(); }));
  EXPECT_EQ(readJoined("/proc/" + sup + "/comm"), "supervise_probe");
  ASSERT_EQ(::kill(std::stoi(sup), SIGTERM), 0);
  EXPECT_EQ(ns.wait(), 3);
  EXPECT_EQ(readJoined(dir.Join("got")), "TERM");
  EXPECT_EQ(readJoined(dir.Join("runs")), "2");
  EXPECT_EQ(count(ns.err(), "relance de Fernhollow\n"), 1u) << ns.err();
}

}  // namespace
}  // namespace agent
