// The items database: a file made by hand at version 1 brought to version 4 (checked
// with the sqlite3 program), row operations, the duplicate lookup and its index, and
// the last-stored summary.
#include "ingest/db.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "ingest/errors.h"
#include "testutil/testutil.h"

namespace ingest {
namespace {

// Runs the sqlite3 program on the file at path with sql as its input, and returns the output
// without leading or trailing newlines. Results of several rows stay separated by "\n". A non-zero
// exit fails the test, but the output is still returned.
std::string Cli(const std::string& path, const std::string& sql) {
  auto r = testutil::Run({"sqlite3", path}, sql);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::Trim(r.out, "\n"));
}

// Three 64-character texts, the length of a hex SHA-256, used as distinct content hashes.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// An items database as the first version of the program left it.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE items (
  item_id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  enc_size INTEGER NOT NULL,
  enc_sha256 TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  plain_sha256 TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  duplicate INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX items_plain_sha256 ON items(plain_sha256) WHERE plain_sha256 != '';
CREATE INDEX items_state ON items(state);
INSERT INTO items VALUES ('11111111-1111-4111-8111-111111111111', 'lan', 10, 'e1', 'stored', 1,
  '', 'p1', 'Fernhollow/2024/2024-05-17/IMG_0001.jpg', 0, 1700000000, 1700000100);
INSERT INTO items (item_id, source, enc_size, enc_sha256, state, created_at, updated_at)
  VALUES ('22222222-2222-4222-8222-222222222222', 'relay', 20, 'e2', 'receiving', 1700000000,
  1700000000);
PRAGMA user_version = 1;
)sql";

// Describes a table as a single line. Each column becomes name:type:notnull:default:pk, and the
// columns are joined by spaces in declaration order, with "-" for no default. For example,
// "attempts:INTEGER:1:0:0" means NOT NULL, default 0, and not part of the key.
constexpr const char* kColumns =
    "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
    "ifnull(dflt_value, '-') || ':' || pk, ' ') FROM pragma_table_info('%s')";

// Puts the table name in place of the first "%s" of kColumns, then runs the query on the file.
std::string Columns(const std::string& path, const std::string& table) {
  std::string sql = kColumns;
  sql.replace(sql.find("%s"), 2, table);
  return Cli(path, sql);
}

// Builds a version 1 file by hand and opens it with openItemsDB, which must run steps 2 to 4 on it
// and keep its rows. A fresh file must end up with exactly the same schema.
TEST(ItemsDBTest, VersionOneFileIsBroughtToVersionFour) {
  QB_REQUIRE_PROGRAM("sqlite3");
  base::TempDir dir;
  std::string old_path = dir.Join("agent.db");
  // The script ends by setting user_version to 1, the mark that step 1 has already run.
  Cli(old_path, kVersion1);
  ASSERT_EQ(Cli(old_path, "PRAGMA user_version"), "1");
  {
    // Opening the file through openItemsDB is what upgrades it.
    auto db = openItemsDB(old_path);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto row = getRow(*db, "11111111-1111-4111-8111-111111111111");
    ASSERT_TRUE(row.has_value()) << row.error().text();
    EXPECT_EQ(row->Path, "Fernhollow/2024/2024-05-17/IMG_0001.jpg");
    EXPECT_EQ(row->Attempts, 1);
    EXPECT_EQ(row->UpdatedAt.Unix(), 1700000100);
    // The columns added by step 4 read back as empty texts for the old row.
    EXPECT_EQ(row->DeviceID, "");
    EXPECT_EQ(row->Folder, "");
  }
  // The checks below run after the block has destroyed the DB object, through a separate sqlite3
  // process.
  EXPECT_EQ(Cli(old_path, "PRAGMA user_version"), "4");
  // After opening, the file is left in write-ahead-log mode.
  EXPECT_EQ(Cli(old_path, "PRAGMA journal_mode"), "wal");
  // The added columns follow updated_at in step order: plain_size from step 2, then device_id and
  // folder from step 4. item_id shows notnull 0 because it is declared PRIMARY KEY without NOT
  // NULL.
  EXPECT_EQ(Columns(old_path, "items"),
            "item_id:TEXT:0:-:1 source:TEXT:1:-:0 enc_size:INTEGER:1:-:0 "
            "enc_sha256:TEXT:1:-:0 state:TEXT:1:-:0 attempts:INTEGER:1:0:0 "
            "last_error:TEXT:1:'':0 plain_sha256:TEXT:1:'':0 path:TEXT:1:'':0 "
            "duplicate:INTEGER:1:0:0 created_at:INTEGER:1:-:0 updated_at:INTEGER:1:-:0 "
            "plain_size:INTEGER:1:0:0 device_id:TEXT:1:'':0 folder:TEXT:1:'':0");
  EXPECT_EQ(Columns(old_path, "trash"),
            "item_id:TEXT:0:-:1 device_id:TEXT:1:-:0 path:TEXT:1:-:0 trash_path:TEXT:1:'':0 "
            "state:TEXT:1:-:0 created_at:INTEGER:1:-:0 trashed_at:INTEGER:1:0:0");
  // Lists the indexes by name and leaves out the ones SQLite names "sqlite_" itself, such as the
  // automatic index behind the text primary key.
  const std::string indexes =
      "SELECT name || ' on ' || tbl_name FROM sqlite_schema WHERE type = 'index' AND name NOT "
      "LIKE 'sqlite_%' ORDER BY name";
  EXPECT_EQ(Cli(old_path, indexes),
            "items_plain_sha256 on items\nitems_state on items\ntrash_state on trash");
  // The rows are kept and their new columns read 0 or the empty text.
  EXPECT_EQ(Cli(old_path,
                "SELECT item_id, state, plain_size, device_id, folder FROM items ORDER "
                "BY item_id"),
            "11111111-1111-4111-8111-111111111111|stored|0||\n"
            "22222222-2222-4222-8222-222222222222|receiving|0||");

  // A new file gets the very same tables and indexes.
  std::string new_path = dir.Join("new.db");
  ASSERT_TRUE(openItemsDB(new_path).has_value());
  EXPECT_EQ(Cli(new_path, "PRAGMA user_version"), "4");
  EXPECT_EQ(Columns(new_path, "items"), Columns(old_path, "items"));
  EXPECT_EQ(Columns(new_path, "trash"), Columns(old_path, "trash"));
  EXPECT_EQ(Cli(new_path, indexes), Cli(old_path, indexes));
}

// Each test gets a fresh items database in its own temporary folder.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = openItemsDB(dir_.Join("agent.db"));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
  }
  // Builds a row as an announcement would insert it: source lan, fixed size and hash, a device and
  // a folder. The state defaults to receiving.
  itemRow New(std::string id, std::string state = std::string(kStateReceiving)) {
    itemRow r;
    r.ItemID = std::move(id);
    r.Source = kSourceLAN;
    r.EncSize = 1234;
    r.EncSHA256 = kHashA;
    r.State = std::move(state);
    r.DeviceID = "dev-1";
    r.Folder = "Pixel 8";
    return r;
  }
  // Inserts the row at a fixed time unless one is given. That time becomes both created_at and
  // updated_at.
  void Insert(const itemRow& r, int64_t at = 1700000000) {
    ASSERT_TRUE(insertRow(db_, r, base::Time::Unix(at)).has_value());
  }
  // Reads the first column of a one-parameter query as an integer, for columns that itemRow does
  // not hold. Returns -1 when the query fails.
  int64_t Int(const std::string& sql, const std::string& id) {
    auto r = db_.QueryRow(sql, id);
    EXPECT_TRUE(r.has_value());
    return r ? r->Int64(0) : -1;
  }

  base::TempDir dir_;
  sqlitedb::DB db_;
};

// getRow reports a missing row with errNoRow, which is a different error from ErrUnknownItem but
// shows the same text.
TEST_F(RowsTest, MissingRowIsItsOwnError) {
  auto r = getRow(db_, "33333333-3333-4333-8333-333333333333");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), errNoRow()));
  EXPECT_FALSE(base::Is(r.error(), ErrUnknownItem()));
  EXPECT_EQ(r.error().text(), "ingest: item inconnu");
  EXPECT_EQ(r.error().text(), ErrUnknownItem().text());
}

TEST_F(RowsTest, InsertedRowReadsBackWithItsDefaults) {
  Insert(New("id-1"), 1700000042);
  auto r = getRow(db_, "id-1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->ItemID, "id-1");
  EXPECT_EQ(r->Source, "lan");
  EXPECT_EQ(r->EncSize, 1234);
  EXPECT_EQ(r->EncSHA256, kHashA);
  EXPECT_EQ(r->State, "receiving");
  EXPECT_EQ(r->Attempts, 0);
  EXPECT_EQ(r->LastError, "");
  EXPECT_EQ(r->PlainSHA256, "");
  EXPECT_EQ(r->Path, "");
  EXPECT_FALSE(r->Duplicate);
  EXPECT_EQ(r->UpdatedAt.Unix(), 1700000042);
  // UpdatedAt is given in the local time zone, so its offset matches local time at that instant.
  EXPECT_EQ(r->UpdatedAt.Offset(), base::Time::Unix(1700000042).Local().Offset());
  EXPECT_EQ(r->DeviceID, "dev-1");
  EXPECT_EQ(r->Folder, "Pixel 8");
  // created_at and plain_size can only be read through SQL, since itemRow does not read them back.
  EXPECT_EQ(Int("SELECT created_at FROM items WHERE item_id = ?", "id-1"), 1700000042);
  EXPECT_EQ(Int("SELECT plain_size FROM items WHERE item_id = ?", "id-1"), 0);
  // A second announcement of the same identifier is refused by the key.
  auto again = insertRow(db_, New("id-1"), base::Time::Unix(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(sqlitedb::IsConstraint(again.error()));
}

// Applies each row change to id-1 in turn and checks that only the fields it names change.
TEST_F(RowsTest, ChangesOfOneRow) {
  Insert(New("id-1"));
  Insert(New("other"));
  ASSERT_TRUE(touch(db_, "id-1", base::Time::Unix(1700000010)).has_value());
  ASSERT_TRUE(setState(db_, "id-1", kStateVerifying, base::Time::Unix(1700000020)).has_value());
  auto r = getRow(db_, "id-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->State, "verifying");
  EXPECT_EQ(r->UpdatedAt.Unix(), 1700000020);

  ASSERT_TRUE(markFailed(db_, "id-1", kStateReceiving, 1,
                         "ingest: SHA-256 du chiffré différent de celui annoncé",
                         base::Time::Unix(1700000030))
                  .has_value());
  r = getRow(db_, "id-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->State, "receiving");
  EXPECT_EQ(r->Attempts, 1);
  EXPECT_EQ(r->LastError, "ingest: SHA-256 du chiffré différent de celui annoncé");

  // markStored empties last_error but keeps attempts and created_at.
  ASSERT_TRUE(markStored(db_, "id-1", kHashB, 987654321, "Fernhollow/2024/2024-05-17/IMG.jpg", true,
                         base::Time::Unix(1700000040))
                  .has_value());
  r = getRow(db_, "id-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->State, "stored");
  EXPECT_EQ(r->Attempts, 1);  // kept
  EXPECT_EQ(r->LastError, "");
  EXPECT_EQ(r->PlainSHA256, kHashB);
  EXPECT_EQ(r->Path, "Fernhollow/2024/2024-05-17/IMG.jpg");
  EXPECT_TRUE(r->Duplicate);
  EXPECT_EQ(r->UpdatedAt.Unix(), 1700000040);
  EXPECT_EQ(Int("SELECT plain_size FROM items WHERE item_id = ?", "id-1"), 987654321);
  EXPECT_EQ(Int("SELECT created_at FROM items WHERE item_id = ?", "id-1"), 1700000000);

  // The other row was never touched.
  auto o = getRow(db_, "other");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->State, "receiving");
  EXPECT_EQ(o->UpdatedAt.Unix(), 1700000000);

  // Changing a row that does not exist succeeds and creates nothing.
  EXPECT_TRUE(setState(db_, "ghost", kStateError, base::Time::Unix(1)).has_value());
  EXPECT_TRUE(touch(db_, "ghost", base::Time::Unix(1)).has_value());
  EXPECT_TRUE(markStored(db_, "ghost", kHashB, 1, "x", false, base::Time::Unix(1)).has_value());
  EXPECT_TRUE(markFailed(db_, "ghost", kStateError, 3, "x", base::Time::Unix(1)).has_value());
  // The condition "item_id <> ''" is there only because Int needs one parameter, and here it
  // matches every row. A count still of 2 shows that no ghost row was created.
  EXPECT_EQ(Int("SELECT count(*) FROM items WHERE item_id <> ?", ""), 2);
}

TEST_F(RowsTest, RowsWhere) {
  Insert(New("a"));
  Insert(New("b", std::string(kStateStored)));
  Insert(New("c"));
  // The condition is a fixed text, and the state is passed in as its parameter.
  auto rows = rowsWhere(db_, "state = ?", kStateReceiving);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *rows)
    ids.push_back(r.ItemID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // No row has updated_at below 0, so the result is an empty list, not an error.
  auto none = rowsWhere(db_, "state = ? AND updated_at < ?", kStateReceiving, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // One row that cannot be read fails the whole call.
  ASSERT_TRUE(db_.Exec("UPDATE items SET duplicate = 2 WHERE item_id = 'c'").has_value());
  auto bad = rowsWhere(db_, "state = ?", kStateReceiving);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("BOOLEAN"), std::string::npos) << bad.error().text();
  // And the connection is free again afterwards.
  EXPECT_TRUE(getRow(db_, "a").has_value());
}

// storedPathByHash returns a path only from a row that is stored and is not a duplicate.
TEST_F(RowsTest, StoredPathByHashSkipsDuplicatesAndUnfiledItems) {
  auto stored = [&](const std::string& id, const std::string& hash, const std::string& path,
                    bool dup) {
    Insert(New(id));
    ASSERT_TRUE(markStored(db_, id, hash, 10, path, dup, base::Time::Unix(1700000100)));
  };
  // A stored original and its duplicate share kHashA, while kHashB exists only as a duplicate.
  stored("first", kHashA, "Fernhollow/2024/2024-05-17/a.jpg", false);
  stored("second", kHashA, "Fernhollow/2024/2024-05-17/a.jpg", true);
  stored("only-dup", kHashB, "Fernhollow/2024/2024-05-17/b.jpg", true);
  Insert(New("failed"));
  // This row has a hash but stays receiving, so it is not a stored row.
  ASSERT_TRUE(db_.Exec("UPDATE items SET plain_sha256 = ? WHERE item_id = 'failed'", kHashC));
  struct Case {
    std::string hash;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {kHashA, "Fernhollow/2024/2024-05-17/a.jpg"},
      {kHashB, std::nullopt},  // known only from a duplicate
      {kHashC, std::nullopt},  // not stored
      {std::string(64, 'd'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = storedPathByHash(db_, c.hash);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.hash;
  }
}

// With many rows in the table, the query plan must use the partial content index and never scan
// the table.
TEST_F(RowsTest, StoredPathByHashSearchesTheContentIndex) {
  // Enough rows for a scan to show: the lookup runs once per filed item.
  ASSERT_TRUE(db_.InTransaction(
      sqlitedb::TxMode::kImmediate, [&](sqlitedb::Transaction& tx) -> base::Result<void> {
        for (int i = 0; i < 2000; ++i) {
          std::string id = "id-" + std::to_string(i);
          QB_RETURN_IF_ERROR(insertRow(tx.db(), New(id), base::Time::Unix(1700000000)));
          // 58 'f' characters plus a six-digit number from 100000 to 101999 make 64 characters, a
          // distinct hash for each row. For example, i=1 gives the 'f' run followed by "100001".
          std::string hash = std::string(58, 'f') + std::to_string(100000 + i);
          // Every third row (i % 3 == 0) is stored as a duplicate.
          QB_RETURN_IF_ERROR(markStored(tx.db(), id, hash, 1, "p/" + id, i % 3 == 0,
                                        base::Time::Unix(1700000000)));
        }
        return {};
      }));
  // Column 3 of the EXPLAIN QUERY PLAN output is the detail text of each step.
  auto plan =
      db_.Query("EXPLAIN QUERY PLAN " + std::string(kStoredPathByHashSQL), kHashA, kStateStored);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  std::string details;
  while (plan->Next().value_or(false))
    details += plan->Text(3) + "\n";
  EXPECT_NE(details.find("USING INDEX items_plain_sha256 (plain_sha256=?)"), std::string::npos)
      << details;
  EXPECT_EQ(details.find("SCAN"), std::string::npos) << details;

  // Since 1 is not a multiple of 3, row id-1 is an original, so its path is returned.
  auto found = storedPathByHash(db_, std::string(58, 'f') + std::to_string(100001));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "p/id-1");
}

TEST(LastStoredAtTest, CountsFiledPhotosAndTheLatestTime) {
  base::TempDir dir;
  // The database lies in a subfolder that must exist beforehand; the file itself need not.
  std::string path = dir.Join("profils/p.db");
  ASSERT_TRUE(base::MkdirAll(dir.Join("profils"), 0700).has_value());

  // A missing file is created (at version 4) and holds nothing.
  auto empty = LastStoredAt(path);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->At.IsZero());
  EXPECT_EQ(empty->Count, 0);
  {
    auto db = openItemsDB(path);
    ASSERT_TRUE(db.has_value());
    auto add = [&](const std::string& id, bool stored, bool dup, int64_t at) {
      itemRow r;
      r.ItemID = id;
      r.Source = kSourceRelay;
      r.EncSize = 1;
      r.EncSHA256 = kHashA;
      r.State = kStateReceiving;
      ASSERT_TRUE(insertRow(*db, r, base::Time::Unix(at)));
      if (stored) {
        ASSERT_TRUE(markStored(*db, id, kHashB, 1, "x", dup, base::Time::Unix(at)));
      }
    };
    // One stored duplicate and one unstored item: neither counts, so the time stays zero.
    add("dup", true, true, 1700000999);
    add("waiting", false, false, 1700000500);
  }
  auto dups = LastStoredAt(path);
  ASSERT_TRUE(dups.has_value());
  EXPECT_TRUE(dups->At.IsZero());
  EXPECT_EQ(dups->Count, 0);
  {
    auto db = openItemsDB(path);
    ASSERT_TRUE(db.has_value());
    int n = 0;
    // The times are written out of order. The result must be the largest, 1700000300, not the last
    // one written.
    for (int64_t at : {1700000100, 1700000300, 1700000200}) {
      itemRow r;
      r.ItemID = "s" + std::to_string(n++);
      r.Source = kSourceLAN;
      r.EncSize = 1;
      r.EncSHA256 = kHashA;
      r.State = kStateReceiving;
      ASSERT_TRUE(insertRow(*db, r, base::Time::Unix(at)));
      ASSERT_TRUE(markStored(*db, r.ItemID, kHashB, 1, "x", false, base::Time::Unix(at)));
    }
  }
  auto three = LastStoredAt(path);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->Count, 3);
  EXPECT_EQ(three->At.Unix(), 1700000300);
  EXPECT_EQ(three->At.Offset(), base::Time::Unix(1700000300).Local().Offset());

  // The missing folder is not created, so opening the database fails with an error from sqlitedb.
  auto missing = LastStoredAt(dir.Join("nowhere/x.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("sqlitedb: ")) << missing.error().text();
}

}  // namespace
}  // namespace ingest
