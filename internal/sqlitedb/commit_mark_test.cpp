// The mark of the last commit changes with every commit, of this connection, of
// another one or of the sqlite3 program, and with a checkpoint that starts the log
// over; reading changes nothing; out of WAL mode, inside a transaction or once
// closed there is none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "sqlitedb/sqlitedb.h"
#include "testutil/testutil.h"

namespace sqlitedb {
namespace {

TEST(CommitMarkTest, EveryCommitChangesTheMarkAndReadsDoNot) {
  QB_REQUIRE_PROGRAM("sqlite3");
  base::TempDir dir;
  const std::string path = dir.Join("t.db");
  const std::vector<std::string_view> steps = {"CREATE TABLE t (v INTEGER)"};
  auto db = Open(path, steps);
  ASSERT_TRUE(db) << db.error().text();
  auto other = Open(path, steps);
  ASSERT_TRUE(other) << other.error().text();
  auto sqlite3 = [&](const std::string& sql) {
    auto r = testutil::Run({"sqlite3", path, sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  std::vector<CommitMark> seen;
  auto changed = [&](const char* what) {
    auto m = db->LastCommit();
    ASSERT_TRUE(m) << what;
    for (const auto& before : seen)
      EXPECT_FALSE(*m == before) << what;
    seen.push_back(*m);
  };
  changed("opened");
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
  changed("a commit of this connection");
  ASSERT_TRUE(other->Exec("INSERT INTO t VALUES (2)"));
  changed("a commit of another connection");
  ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM t"));
  ASSERT_TRUE(other->QueryRow("SELECT count(*) FROM t"));
  EXPECT_EQ(*db->LastCommit(), seen.back()) << "reads commit nothing";
  EXPECT_EQ(*other->LastCommit(), seen.back()) << "one mark for every connection";
  sqlite3("INSERT INTO t VALUES (3)");
  changed("a commit of another process");
  sqlite3("UPDATE t SET v = 4 WHERE v = 3");
  changed("a change of a row");
  sqlite3("PRAGMA wal_checkpoint(TRUNCATE)");
  auto checkpointed = db->LastCommit();
  ASSERT_TRUE(checkpointed);
  seen.push_back(*checkpointed);  // a checkpoint may or may not change the mark
  sqlite3("INSERT INTO t VALUES (5)");
  changed("a commit that starts the log over");

  // Another process cannot take the file out of WAL mode while it is open here;
  // were it to, no mark would be given while out of it.
  auto out = testutil::Run({"sqlite3", path, "PRAGMA journal_mode=DELETE"});
  if (out.exit_code == 0 && out.out.starts_with("delete")) {
    EXPECT_FALSE(db->LastCommit()) << "not in WAL mode";
    sqlite3("PRAGMA journal_mode=WAL");
    ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM t"));
    changed("back in WAL mode");
  } else {
    EXPECT_EQ(*db->LastCommit(), seen.back());
  }

  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  EXPECT_FALSE(db->LastCommit()) << "none inside a transaction";
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(*db->LastCommit(), seen.back());
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(db->LastCommit()) << "none once closed";
}

}  // namespace
}  // namespace sqlitedb
