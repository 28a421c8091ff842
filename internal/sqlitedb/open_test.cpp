// Opening files: connection settings seen by the sqlite3 program, schema steps, newer
// files, failing steps, odd paths, two openers at once and the busy wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "sqlitedb/sqlitedb.h"
#include "testutil/testutil.h"

namespace sqlitedb {
namespace {

using Steps = std::vector<std::string_view>;

// The three steps used by most tests. Step 1 holds two statements, so one step may be a script of
// several statements. After all three the file is at user_version 3, with table a (id, v, w),
// index a_v and table b.
const Steps kThree = {
    "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX a_v ON a(v)",
    "ALTER TABLE a ADD COLUMN w INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE b (k TEXT PRIMARY KEY)",
};

// What the sqlite3 program prints for one statement on the file.
std::string Cli(const std::string& path, const std::string& sql) {
  // Runs the sqlite3 program as a separate process with the path and the SQL as arguments.
  // Trimming the trailing newline leaves several result rows joined by "\n", as in "a\na_v\nb". A
  // failing run is reported with its stderr but does not stop the test.
  auto r = testutil::Run({"sqlite3", path, sql});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::Trim(r.out, "\n"));
}

// Reads user_version, which counts the steps applied. It returns -1 when the query fails, so a
// comparison with the expected count fails visibly instead of dereferencing an empty result.
int64_t Version(const DB& db) {
  auto rows = db.QueryRow("PRAGMA user_version");
  EXPECT_TRUE(rows.has_value());
  return rows ? rows->Int64(0) : -1;
}

// Busy time-out and synchronous are per-connection settings, so they can only be read through db.
// The journal mode and the schema are stored in the file, so they are checked through the sqlite3
// program.
TEST(OpenTest, NewFileGetsEveryStepAndTheSettings) {
  QB_REQUIRE_PROGRAM("sqlite3");
  base::TempDir dir;
  std::string path = dir.Join("x.db");
  auto db = Open(path, kThree);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(Version(*db), 3);
  auto busy = db->QueryRow("PRAGMA busy_timeout");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->Int64(0), 5000);
  auto sync = db->QueryRow("PRAGMA synchronous");
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->Int64(0), 2);  // FULL
  sync->Close();
  ASSERT_TRUE(db->Close().has_value());

  // From here on a second process reads the file, so these are values the file itself holds.
  EXPECT_EQ(Cli(path, "PRAGMA user_version"), "3");
  EXPECT_EQ(Cli(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(
      Cli(path, "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
      "a\na_v\nb");
  EXPECT_EQ(Cli(path, "SELECT group_concat(name) FROM pragma_table_info('a')"), "id,v,w");
}

TEST(OpenTest, ReopeningRunsOnlyTheNewSteps) {
  base::TempDir dir;
  std::string path = dir.Join("x.db");
  // The first two steps only.
  const Steps two(kThree.begin(), kThree.begin() + 2);
  {
    auto db = Open(path, two);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // This row must survive the later upgrade to step 3.
    ASSERT_TRUE(db->Exec("INSERT INTO a (v) VALUES (?)", "kept").has_value());
  }
  // The same list again: the steps would fail if they ran twice (no IF NOT EXISTS).
  {
    auto db = Open(path, two);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // Still 2: the same list, opened again, applies nothing.
    EXPECT_EQ(Version(*db), 2);
  }
  auto db = Open(path, kThree);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(Version(*db), 3);
  auto row = db->QueryRow("SELECT v, w FROM a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text(0), "kept");
  // The existing row got the DEFAULT 0 that step 2 gave the new column.
  EXPECT_EQ(row->Int64(1), 0);
}

TEST(OpenTest, NewerFileIsRefusedAndLeftAsItIs) {
  QB_REQUIRE_PROGRAM("sqlite3");
  base::TempDir dir;
  std::string path = dir.Join("new.db");
  // The file is made outside Open, at version 5, with WAL and a table unknown to the steps.
  Cli(path, "PRAGMA journal_mode=WAL; CREATE TABLE z (q); PRAGMA user_version = 5;");
  // Four steps, so the program knows up to version 4.
  const Steps four = {kThree[0], kThree[1], kThree[2], "CREATE TABLE c (k)"};
  auto db = Open(path, four);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().text(),
            "sqlitedb: " + path + " : base en version 5, plus récente que ce programme (4)");
  ASSERT_NE(i18n::AsMsg(db.error()), nullptr);
  EXPECT_EQ(i18n::Localize("en", db.error()),
            "sqlitedb: " + path + ": database at version 5, newer than this program (4)");
  // Refusing the file changed neither its version nor its schema.
  EXPECT_EQ(Cli(path, "PRAGMA user_version"), "5");
  EXPECT_EQ(Cli(path, "SELECT group_concat(name) FROM sqlite_schema"), "z");
}

TEST(OpenTest, FailingStepKeepsTheStepsBeforeIt) {
  base::TempDir dir;
  std::string path = dir.Join("x.db");
  // Step 3 misspells TABLE, so it fails to parse.
  const Steps broken = {kThree[0], kThree[1], "CREATE TABL b (k)"};
  auto db = Open(path, broken);
  ASSERT_FALSE(db.has_value());
  std::string text = db.error().text();
  // The failing step is named by its 1-based number.
  EXPECT_TRUE(text.starts_with("sqlitedb: " + path + " : migration 3 : ")) << text;
  EXPECT_NE(text.find("syntax error"), std::string::npos) << text;

  // The file stayed at step 2 and a corrected list resumes from step 3.
  auto again = Open(path, kThree);
  // Steps 1 and 2 stayed committed, so only step 3 runs here.
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(Version(*again), 3);
}

TEST(OpenTest, FailingStatementInsideAStepRollsTheWholeStepBack) {
  base::TempDir dir;
  std::string path = dir.Join("x.db");
  // The first statement of step 2 succeeds, the second fails: neither stays.
  const Steps steps = {"CREATE TABLE a (id)", "CREATE TABLE b (id); INSERT INTO nope VALUES (1)"};
  // Step 2 fails at its INSERT, after its CREATE TABLE b has succeeded.
  ASSERT_FALSE(Open(path, steps).has_value());
  // Opening with only step 1 succeeds. That means the file is not newer than one step, so step 2
  // never raised the version.
  auto db = Open(path, Steps{steps[0]});
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(Version(*db), 1);
  auto n = db->QueryRow("SELECT count(*) FROM sqlite_schema WHERE name = 'b'");
  ASSERT_TRUE(n.has_value());
  // Table b is absent: the CREATE TABLE b of the failed step was undone along with it.
  EXPECT_EQ(n->Int64(0), 0);
}

TEST(OpenTest, EmptyListOfSteps) {
  base::TempDir dir;
  auto fresh = Open(dir.Join("fresh.db"), {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  // With no steps, a new file opens and stays at version 0.
  EXPECT_EQ(Version(*fresh), 0);

  std::string path = dir.Join("one.db");
  ASSERT_TRUE(Open(path, Steps{kThree[0]}).has_value());
  // A file at version 1 is newer than an empty list (0 steps), so it is refused like any newer
  // file.
  auto db = Open(path, {});
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().text().find("base en version 1, plus récente que ce programme (0)"),
            std::string::npos);
}

TEST(OpenTest, FilesThatCannotBeOpened) {
  base::TempDir dir;
  // Not a database: fails at the first statement.
  std::string junk = dir.Join("junk.db");
  // 4096 bytes that do not form a SQLite header.
  ASSERT_TRUE(base::WriteFile(junk, std::string(4096, 'x')).has_value());
  auto db = Open(junk, kThree);
  ASSERT_FALSE(db.has_value());
  // The failure surfaces when the version is first read, not at open time.
  EXPECT_TRUE(db.error().text().starts_with("sqlitedb: " + junk + " : lecture de la version : "))
      << db.error().text();
  // A missing folder is not created.
  std::string missing = dir.Join("none/x.db");
  // The same stage reports a missing folder.
  auto m = Open(missing, kThree);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().text().starts_with("sqlitedb: " + missing + " : lecture de la version : "))
      << m.error().text();
  EXPECT_FALSE(base::Exists(dir.Join("none")));
  // A NUL byte never opens the shorter path before it.
  std::string nul = dir.Join("short") + std::string("\0.db", 4);
  auto n = Open(nul, kThree);
  ASSERT_FALSE(n.has_value());
  // The NUL is refused with EINVAL before any file is touched.
  EXPECT_EQ(base::ErrnoOf(n.error()), EINVAL);
  EXPECT_FALSE(base::Exists(dir.Join("short")));
}

TEST(OpenTest, OddPathsOpenThatVeryFile) {
  QB_REQUIRE_PROGRAM("sqlite3");
  base::TempDir dir;
#ifdef _WIN32
  const char* hash = "hash#and#fragment.db";  // Windows file names cannot hold '?'
#else
  const char* hash = "hash#and?query.db";
#endif
  // Each name holds characters that are special in URIs (space, '#', '?', '%', '&', '=', ';', '+')
  // or non-ASCII letters.
  for (std::string name :
       {"with space.db", hash, "per%41cent.db", "Été à Noël.db", "amp&eq=semi;colon,plus+.db"}) {
    SCOPED_TRACE(name);
    std::string path = dir.Join(name);
    {
      auto db = Open(path, kThree);
      ASSERT_TRUE(db.has_value()) << db.error().text();
      ASSERT_TRUE(db->Exec("INSERT INTO b (k) VALUES (?)", name).has_value());
    }
    ASSERT_TRUE(base::Exists(path));
    EXPECT_EQ(Cli(path, "SELECT k FROM b"), name);
  }
  // Nothing else was created beside them (each file with its -wal and -shm at most).
  auto entries = base::ReadDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) {
    std::string n = e.name;
    // Strips a -wal or -shm suffix, so the companions of a file are judged by that file's name.
    for (std::string_view suffix : {"-wal", "-shm"}) {
      if (n.ends_with(suffix)) n.resize(n.size() - suffix.size());
    }
    // A file created under a truncated or altered name would fail this check.
    EXPECT_TRUE(n.ends_with(".db")) << e.name;
  }
  // This is the name a path cut at the first '#' would give.
  EXPECT_FALSE(base::Exists(dir.Join("hash")));
  // This is the name the %41 escape would decode to.
  EXPECT_FALSE(base::Exists(dir.Join("perAcent.db")));
}

TEST(OpenTest, TwoOpenersOfANewFileNeverApplyAStepTwice) {
  // Two connections (as the agent and a command would have) race to bring the same new
  // file up; adding a column twice would fail with a duplicate column.
  const Steps steps = {"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN b",
                       "ALTER TABLE t ADD COLUMN c", "ALTER TABLE t ADD COLUMN d"};
  // Twenty rounds make an overlap of the openers likely in at least some of them.
  for (int round = 0; round < 20; ++round) {
    base::TempDir dir;
    std::string path = dir.Join("race.db");
    std::atomic<int> ready{0};
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // A spin barrier: no thread calls Open until all four are ready, so the calls start as
        // close together as possible.
        ready.fetch_add(1);
        while (ready.load() < 4)
          std::this_thread::yield();
        auto db = Open(path, steps);
        // Each thread writes only its own slot, so no lock is needed. The slots are read only
        // after join.
        if (!db) errors[static_cast<size_t>(i)] = db.error().text();
      });
    }
    for (auto& t : threads)
      t.join();
    for (const auto& e : errors)
      EXPECT_EQ(e, "") << "round " << round;
    auto db = Open(path, steps);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(Version(*db), 4);
  }
}

// A second process holds the write lock until told to let go.
class LockHolder {
 public:
  LockHolder(const base::TempDir& dir, const std::string& db) : dir_(dir) {
    // The shell script creates "locked" and then polls for "release" every 0.05 s.
    std::string wait = dir.Join("wait.sh");
    EXPECT_TRUE(base::WriteFile(wait, "touch " + dir.Join("locked") + "\nwhile [ ! -e " +
                                          dir.Join("release") + " ]; do sleep 0.05; done\n")
                    .has_value());
    // The sqlite3 program takes the write lock with BEGIN IMMEDIATE and inserts its row. While the
    // shell script waits it still holds the lock, so the lock is held from before "locked" appears
    // until "release" exists.
    std::string script =
        "BEGIN IMMEDIATE;\nINSERT INTO t VALUES ('child');\n.shell sh " + wait + "\nCOMMIT;\n";
    // Run blocks until the child exits, so it runs on its own thread. result_ is written there and
    // read only after join.
    child_ = std::thread([this, db, script] { result_ = testutil::Run({"sqlite3", db}, script); });
  }
  bool WaitLocked() {
    // Bounded at 30 s, so a child that never starts fails the test instead of hanging it.
    return testutil::WaitFor([&] { return base::Exists(dir_.Join("locked")); },
                             std::chrono::seconds(30));
  }
  testutil::RunResult Release() {
    // The joinable check lets Release run twice, as it does when called explicitly and again by
    // the destructor. The second call writes nothing and returns the stored result.
    if (child_.joinable()) {
      (void)base::WriteFile(dir_.Join("release"), "");
      child_.join();
    }
    return result_;
  }
  // Lets the child go even when an assertion returns early, so the join never waits forever.
  ~LockHolder() { Release(); }

 private:
  // A reference: the TempDir must outlive the holder. In the test, dir is declared first, so it is
  // destroyed last.
  const base::TempDir& dir_;
  std::thread child_;
  testutil::RunResult result_;
};

TEST(OpenTest, WriterWaitsForAnotherProcessUpToTheBusyTimeout) {
  QB_REQUIRE_PROGRAM("sqlite3");
  base::TempDir dir;
  std::string path = dir.Join("busy.db");
  // A single step creates t, which the child's script inserts into.
  auto db = Open(path, Steps{"CREATE TABLE t (who TEXT)"});
  ASSERT_TRUE(db.has_value()) << db.error().text();

  LockHolder holder(dir, path);
  ASSERT_TRUE(holder.WaitLocked());

  // Readers work beside the writer (WAL).
  auto count = db->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(count->Int64(0), 0);
  count->Close();

  // A write waits the whole busy time-out, then fails with the engine's busy error.
  auto start = std::chrono::steady_clock::now();
  // The write waits out the 5000 ms busy time-out before failing.
  auto refused = db->Exec("INSERT INTO t VALUES ('parent')");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsBusy(refused.error())) << refused.error().text();
  // The 4500 ms bound leaves a margin under the 5000 ms time-out for timer granularity.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // A write that starts while the lock is held succeeds once it is let go.
  base::Result<int64_t> later = base::Fail(base::New("not run"));
  std::thread writer([&] { later = db->Exec("INSERT INTO t VALUES ('parent')"); });
  // Gives the writer time to start waiting on the lock. Its own 5000 ms wait outlasts this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto child = holder.Release();
  writer.join();
  EXPECT_EQ(child.exit_code, 0) << child.err;
  ASSERT_TRUE(later.has_value()) << later.error().text();
  auto rows = db->Query("SELECT who FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> who;
  while (rows->Next().value_or(false))
    who.push_back(rows->Text(0));
  // The child's row committed first, and the waiting write landed after it.
  EXPECT_EQ(who, (std::vector<std::string>{"child", "parent"}));
}

}  // namespace
}  // namespace sqlitedb
