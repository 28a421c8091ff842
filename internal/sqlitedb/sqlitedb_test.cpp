// The typed layer: bound values and strict reading, rows, transactions, the lease that
// keeps other threads out of a transaction, and closing.
#include "sqlitedb/sqlitedb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "base/file.h"

namespace sqlitedb {
namespace {

// Steps given to Open: v is STRICT with ANY columns, so each value keeps the storage class it was
// bound with; t has a text primary key for the constraint, counting and threading tests.
const std::vector<std::string_view> kSteps = {
    "CREATE TABLE v (id INTEGER PRIMARY KEY, x ANY, y ANY) STRICT",
    "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0)",
};

class SqliteTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database file in its own temporary folder; the ASSERT ends SetUp, and
  // so the test, when Open fails, printing the error text.
  void SetUp() override {
    auto db = Open(dir_.Join("t.db"), kSteps);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
  }
  // Returns the first column of a one-row query as an integer, or -1 after recording a failure
  // when the query errs, no row included.
  int64_t Count(std::string_view table_sql) {
    auto r = db_.QueryRow(table_sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? r->Int64(0) : -1;
  }

  // Declared before db_, so db_ is destroyed first and closes its file before the temporary folder
  // goes.
  base::TempDir dir_;
  DB db_;
};

// One pair of edge values per row: int64 extremes, text and blob holding a NUL, a double with a
// null pointer, a bool with an empty optional, an unsigned value with an engaged optional.
TEST_F(SqliteTest, ValuesGoInAndComeBackUnchanged) {
  // The explicit length keeps the NUL; built from the literal alone, the string would stop after
  // "a".
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(db_.Exec("INSERT INTO v (id, x, y) VALUES (1, ?, ?)",
                       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())
                  .has_value());
  ASSERT_TRUE(
      db_.Exec("INSERT INTO v (id, x, y) VALUES (2, ?, ?)", with_nul, Blob{with_nul}).has_value());
  ASSERT_TRUE(db_.Exec("INSERT INTO v (id, x, y) VALUES (3, ?, ?)", 1.5, nullptr).has_value());
  ASSERT_TRUE(
      db_.Exec("INSERT INTO v (id, x, y) VALUES (4, ?, ?)", true, std::optional<std::string>())
          .has_value());
  // The largest unsigned value that still fits a signed 64-bit integer; UINT64_MAX is refused in
  // MisusesAreErrorsNotSurprises.
  ASSERT_TRUE(db_.Exec("INSERT INTO v (id, x, y) VALUES (5, ?, ?)", uint64_t{INT64_MAX},
                       std::optional<int>(7))
                  .has_value());

  auto r1 = db_.QueryRow("SELECT x, y FROM v WHERE id = ?", 1);
  ASSERT_TRUE(r1.has_value());
  int64_t a = 0, b = 0;
  ASSERT_TRUE(r1->Scan(a, b).has_value());
  EXPECT_EQ(a, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(b, std::numeric_limits<int64_t>::max());
  r1->Close();

  auto r2 = db_.QueryRow("SELECT x, y FROM v WHERE id = ?", 2);
  ASSERT_TRUE(r2.has_value());
  // The same bytes bound as text and as Blob keep different storage classes, yet Text reads both
  // back as the 3 bytes.
  EXPECT_EQ(r2->Type(0), ColumnType::kText);
  EXPECT_EQ(r2->Type(1), ColumnType::kBlob);
  EXPECT_EQ(r2->Text(0), with_nul);
  EXPECT_EQ(r2->Text(1), with_nul);
  r2->Close();

  auto r3 = db_.QueryRow("SELECT x, y FROM v WHERE id = ?", 3);
  ASSERT_TRUE(r3.has_value());
  double d = 0;
  // Starts engaged, so the test proves that scanning NULL empties the optional rather than leaving
  // it untouched.
  std::optional<std::string> none = "set";
  ASSERT_TRUE(r3->Scan(d, none).has_value());
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(none.has_value());
  r3->Close();

  auto r4 = db_.QueryRow("SELECT x, y FROM v WHERE id = ?", 4);
  ASSERT_TRUE(r4.has_value());
  bool flag = false;
  ASSERT_TRUE(r4->Scan(flag).has_value());
  EXPECT_TRUE(flag);
  // true reads back as true; the empty optional was bound as NULL.
  EXPECT_TRUE(r4->IsNull(1));
  r4->Close();

  auto r5 = db_.QueryRow("SELECT x, y FROM v WHERE id = ?", 5);
  ASSERT_TRUE(r5.has_value());
  int64_t big = 0;
  std::optional<int> seven;
  ASSERT_TRUE(r5->Scan(big, seven).has_value());
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_EQ(seven, 7);
}

// Scan checks each value against its destination and fails with a message naming the zero-based
// column and the value instead of converting loosely.
TEST_F(SqliteTest, StrictReadingRefusesWhatDoesNotFit) {
  ASSERT_TRUE(db_.Exec("INSERT INTO v (id, x, y) VALUES (1, NULL, 'abc')").has_value());
  ASSERT_TRUE(db_.Exec("INSERT INTO v (id, x, y) VALUES (2, 2, 2.5)").has_value());
  ASSERT_TRUE(db_.Exec("INSERT INTO v (id, x, y) VALUES (3, '42', 3000000000)").has_value());
  // Fetches a fresh row for every case, so one scan's outcome cannot affect the next.
  auto row = [&](int id) {
    auto r = db_.QueryRow("SELECT x, y FROM v WHERE id = ?", id);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  std::string s;
  std::optional<std::string> maybe;
  int64_t i = 0;
  int small = 0;
  bool b = false;
  struct Case {
    const char* name;
    std::function<base::Result<void>()> scan;
    const char* want;
  };
  // Traced: the empty optional accepts row 1's NULL, so that failure is at column 1 with 'abc';
  // 2.5 has a fraction; 2 is refused as a boolean; 3000000000 fits int64 but not int; a third
  // output asks for column 2 of a two-column result.
  const std::vector<Case> cases = {
      {"NULL into a text", [&] { return row(1).Scan(s); }, "sqlitedb: colonne 0 : valeur NULL"},
      {"text into a number", [&] { return row(1).Scan(maybe, i); },
       "sqlitedb: colonne 1 : valeur \"abc\" illisible en INTEGER"},
      {"fraction into a number", [&] { return row(2).Scan(i, i); },
       "sqlitedb: colonne 1 : valeur \"2.5\" illisible en INTEGER"},
      {"2 into a boolean", [&] { return row(2).Scan(b); },
       "sqlitedb: colonne 0 : valeur \"2\" illisible en BOOLEAN"},
      {"past int", [&] { return row(3).Scan(i, small); },
       "sqlitedb: colonne 1 : valeur \"3000000000\" illisible en INTEGER"},
      {"more outputs than columns", [&] { return row(3).Scan(i, i, i); },
       "sqlitedb: colonne 2 absente"},
  };
  for (const auto& c : cases) {
    auto r = c.scan();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A number stored as text reads as a number, a number as text.
  auto r3 = row(3);
  // The text '42' reads as the integer 42, and the integer 3000000000 reads as its decimal text.
  ASSERT_TRUE(r3.Scan(i, s).has_value());
  EXPECT_EQ(i, 42);
  EXPECT_EQ(s, "3000000000");
}

// The Exec calls run while the array is built; each is refused before anything executes, which the
// count below confirms for the DELETE and the DROP.
TEST_F(SqliteTest, MisusesAreErrorsNotSurprises) {
  struct Case {
    const char* name;
    base::Result<int64_t> got;
    const char* want;
  };
  // Argument counts are checked against the placeholders; text with two statements, or with none
  // (only spaces and a semicolon), is refused whole; UINT64_MAX is refused with its one-based
  // parameter number.
  Case cases[] = {
      {"too few arguments", db_.Exec("INSERT INTO t (k, n) VALUES (?, ?)", "a"),
       "sqlitedb: 2 paramètres attendus, 1 reçus"},
      {"too many arguments", db_.Exec("DELETE FROM t", "a"),
       "sqlitedb: 0 paramètres attendus, 1 reçus"},
      {"two statements", db_.Exec("DELETE FROM t; DROP TABLE t"),
       "sqlitedb: une seule instruction par appel : \"DELETE FROM t; DROP TABLE t\""},
      {"no statement", db_.Exec("  ;"), "sqlitedb: une seule instruction par appel : \"  ;\""},
      {"unsigned past int64", db_.Exec("INSERT INTO t (k, n) VALUES ('u', ?)", UINT64_MAX),
       "sqlitedb: paramètre 1 : entier trop grand"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().text(), c.want) << c.name;
  }
  // Nothing ran: the table is still there and empty.
  EXPECT_EQ(Count("SELECT count(*) FROM t"), 0);

  // Repeating the key breaks the primary key; the error is classified as a constraint failure, not
  // as busy.
  auto dup = db_.Exec("INSERT INTO t (k) VALUES ('a')");
  ASSERT_TRUE(dup.has_value());
  auto again = db_.Exec("INSERT INTO t (k) VALUES ('a')");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsConstraint(again.error())) << again.error().text();
  EXPECT_FALSE(IsBusy(again.error()));

  // A QueryRow that finds nothing fails with ErrNoRows rather than returning an empty row.
  auto none = db_.QueryRow("SELECT k FROM t WHERE k = ?", "zzz");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoRows()));
}

// Exec returns the rows changed: 1 per insert, 2 for the update that skips "a" among three keys, 0
// when nothing matches and 0 for a SELECT.
TEST_F(SqliteTest, ExecCountsChangedRows) {
  for (const char* k : {"a", "b", "c"}) {
    auto n = db_.Exec("INSERT INTO t (k) VALUES (?)", k);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
  }
  auto changed = db_.Exec("UPDATE t SET n = n + 1 WHERE k <> ?", "a");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 2);
  auto missing = db_.Exec("UPDATE t SET n = 9 WHERE k = ?", "zzz");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0);
  auto select = db_.Exec("SELECT * FROM t");
  ASSERT_TRUE(select.has_value());
  EXPECT_EQ(*select, 0);
}

// An open Rows does not lock out its own thread: each step runs an update and a fresh query of the
// same SQL text while the outer iteration goes on.
TEST_F(SqliteTest, RowsIterateAndTheHolderMayKeepUsingTheConnection) {
  for (const char* k : {"a", "b", "c"})
    ASSERT_TRUE(db_.Exec("INSERT INTO t (k) VALUES (?)", k));
  auto rows = db_.Query("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> seen;
  for (;;) {
    auto more = rows->Next();
    ASSERT_TRUE(more.has_value()) << more.error().text();
    if (!*more) break;
    std::string k;
    ASSERT_TRUE(rows->Scan(k).has_value());
    seen.push_back(k);
    // The same thread may run other statements, even the very same text, meanwhile.
    ASSERT_TRUE(db_.Exec("UPDATE t SET n = n + 1 WHERE k = ?", k).has_value());
    auto inner = db_.Query("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner.has_value());
    // value_or(false) turns an error into "no row", so either makes the assertion fail.
    ASSERT_TRUE(inner->Next().value_or(false));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  // Once Next has returned false there is no current row, and later calls keep returning false
  // instead of starting over.
  EXPECT_FALSE(rows->HasRow());
  EXPECT_FALSE(rows->Next().value_or(true));  // stays at the end
  // Each of the three steps added 1 to n once, so the sum is 3.
  EXPECT_EQ(Count("SELECT sum(n) FROM t"), 3);
}

// Traced: 'kept' commits, 'undone' is rolled back, 'dropped' is undone when tx leaves scope
// uncommitted, 'in fn' is undone because its function failed, 'fn' commits; only "fn" and "kept"
// remain.
TEST_F(SqliteTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES ('kept')").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    // A second Commit fails because the transaction has already ended.
    EXPECT_FALSE(tx->Commit().has_value());  // only once
  }
  {
    auto tx = db_.Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES ('undone')").has_value());
    ASSERT_TRUE(tx->Rollback().has_value());
  }
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.has_value());
    // Statements through the DB on the holding thread run inside the transaction.
    ASSERT_TRUE(db_.Exec("INSERT INTO t (k) VALUES ('dropped')").has_value());
  }
  // InTransaction rolls back when the function returns an error and hands that error to the caller
  // unchanged, here "stop".
  auto failed = db_.InTransaction(TxMode::kImmediate, [](Transaction& tx) -> base::Result<void> {
    QB_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k) VALUES ('in fn')"));
    return base::Fail(base::New("stop"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "stop");
  auto ok = db_.InTransaction(TxMode::kDeferred, [](Transaction& tx) -> base::Result<void> {
    QB_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k) VALUES ('fn')"));
    return {};
  });
  ASSERT_TRUE(ok.has_value());

  auto rows = db_.Query("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> keys;
  while (rows->Next().value_or(false))
    keys.push_back(rows->Text(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"fn", "kept"}));
}

// The transaction on this thread holds the connection, so the other thread's Exec must wait until
// it ends and then run outside it.
TEST_F(SqliteTest, AnotherThreadNeverRunsInsideSomeoneElsesTransaction) {
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread other;
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES ('mine')").has_value());
    other = std::thread([&] {
      started = true;
      auto r = db_.Exec("INSERT INTO t (k) VALUES ('theirs')");
      EXPECT_TRUE(r.has_value()) << r.error().text();
      done = true;
    });
    // Waits until the thread runs, so the sleep below is time it had to reach Exec.
    while (!started)
      std::this_thread::yield();
    // Give the other thread time to reach the connection; it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A timing check: after 100 ms the Exec must still be blocked.
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(tx->Rollback().has_value());
  }
  // Joined only after the rollback: joining inside the block would wait forever, since the other
  // thread waits for the transaction to end.
  other.join();
  // Had the other statement run inside the transaction, the rollback would have
  // undone it as well.
  EXPECT_EQ(Count("SELECT count(*) FROM t WHERE k = 'theirs'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM t WHERE k = 'mine'"), 0);
}

TEST_F(SqliteTest, ManyThreadsShareTheConnection) {
  // Each transaction inserts the count it read as a primary key: had two of them run
  // interleaved, both would read the same count and the second insert would fail.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = db_.InTransaction(TxMode::kDeferred, [&](Transaction& tx) -> base::Result<void> {
          auto n = tx.QueryRow("SELECT count(*) FROM t");
          if (!n) return base::Fail(n.error());
          std::string k = std::to_string(n->Int64(0));
          n->Close();
          // Widens the gap between the read and the insert, where an unserialized transaction from
          // another thread could slip in.
          std::this_thread::yield();
          QB_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k) VALUES (?)", k));
          return {};
        });
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 50 transactions each gives 200 rows, keyed 0 through 199.
  EXPECT_EQ(Count("SELECT count(*) FROM t"), kThreads * kEach);
}

// Close ends the connection and what came from it: an open Rows fails with ErrClosed on its next
// step, Exec likewise, a second Close succeeds, and a default-constructed DB acts as closed.
TEST_F(SqliteTest, ClosingEndsEverything) {
  ASSERT_TRUE(db_.Exec("INSERT INTO t (k) VALUES ('a'), ('b')").has_value());
  auto rows = db_.Query("SELECT k FROM t");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next().value_or(false));
  ASSERT_TRUE(db_.Close().has_value());
  EXPECT_FALSE(db_.is_open());
  auto next = rows->Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(base::Is(next.error(), ErrClosed()));
  auto exec = db_.Exec("SELECT 1");
  ASSERT_FALSE(exec.has_value());
  EXPECT_TRUE(base::Is(exec.error(), ErrClosed()));
  EXPECT_TRUE(db_.Close().has_value());
  DB never;
  EXPECT_TRUE(base::Is(never.Exec("SELECT 1").error(), ErrClosed()));
}

}  // namespace
}  // namespace sqlitedb
