// Schema and row operations of the items database.
#include "ingest/db.h"

#include "base/format.h"
#include "ingest/errors.h"

namespace ingest {
namespace {

// Steps are never renumbered or removed: a schema change is a new step at the end.
constexpr std::string_view kSteps[] = {
    // 1: items, with the index used to find earlier copies of a content (only rows
    // that have a content hash) and the one used to list items by state.
    R"sql(
CREATE TABLE items (
  item_id      TEXT PRIMARY KEY,
  source       TEXT NOT NULL,
  enc_size     INTEGER NOT NULL,
  enc_sha256   TEXT NOT NULL,
  state        TEXT NOT NULL,
  attempts     INTEGER NOT NULL DEFAULT 0,
  last_error   TEXT NOT NULL DEFAULT '',
  plain_sha256 TEXT NOT NULL DEFAULT '',
  path         TEXT NOT NULL DEFAULT '',
  duplicate    INTEGER NOT NULL DEFAULT 0,
  created_at   INTEGER NOT NULL,
  updated_at   INTEGER NOT NULL
);
CREATE INDEX items_plain_sha256 ON items(plain_sha256) WHERE plain_sha256 != '';
CREATE INDEX items_state ON items(state);
)sql",
    // 2: the size of the decrypted content.
    "ALTER TABLE items ADD COLUMN plain_size INTEGER NOT NULL DEFAULT 0",
    // 3: photos deleted on a phone, held or moved to the trash folder.
    R"sql(
CREATE TABLE trash (
  item_id    TEXT PRIMARY KEY,
  device_id  TEXT NOT NULL,
  path       TEXT NOT NULL,
  trash_path TEXT NOT NULL DEFAULT '',
  state      TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  trashed_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX trash_state ON trash(state);
)sql",
    // 4: the sending phone and its folder name at the time of the announcement.
    R"sql(
ALTER TABLE items ADD COLUMN device_id TEXT NOT NULL DEFAULT '';
ALTER TABLE items ADD COLUMN folder TEXT NOT NULL DEFAULT '';
)sql",
};

#define QB_ITEM_COLUMNS                                                                \
  "item_id, source, enc_size, enc_sha256, state, attempts, last_error, plain_sha256, " \
  "path, duplicate, updated_at, device_id, folder"

constexpr std::string_view kSelectRow = "SELECT " QB_ITEM_COLUMNS " FROM items WHERE item_id = ?";
constexpr std::string_view kSelectWhere = "SELECT " QB_ITEM_COLUMNS " FROM items WHERE ";

#undef QB_ITEM_COLUMNS

base::Result<void> Changed(base::Result<int64_t> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

// The lookup must search the content index: a content hash matches at most a few
// rows, while most rows are "stored". The repeated "plain_sha256 != ''" is that
// partial index's own condition (without it the planner cannot tell that a bound hash
// is never empty), and the unary "+" keeps the planner from choosing the state index.
const std::string_view kStoredPathByHashSQL =
    "SELECT path FROM items WHERE plain_sha256 = ? AND plain_sha256 != '' AND +state = ? "
    "AND +duplicate = 0 LIMIT 1";

std::span<const std::string_view> itemSchemaSteps() {
  return kSteps;
}

base::Result<sqlitedb::DB> openItemsDB(std::string_view path) {
  return sqlitedb::Open(path, kSteps);
}

base::Result<itemRow> scanRow(const sqlitedb::Rows& rows) {
  if (!rows.HasRow()) return base::Fail(errNoRow());
  itemRow r;
  int64_t updated = 0;
  QB_RETURN_IF_ERROR(rows.Scan(r.ItemID, r.Source, r.EncSize, r.EncSHA256, r.State, r.Attempts,
                               r.LastError, r.PlainSHA256, r.Path, r.Duplicate, updated, r.DeviceID,
                               r.Folder));
  r.UpdatedAt = base::Time::Unix(updated).Local();
  return r;
}

base::Result<itemRow> getRow(const sqlitedb::DB& db, std::string_view item_id) {
  auto rows = db.QueryRow(kSelectRow, item_id);
  if (!rows) {
    if (base::Is(rows.error(), sqlitedb::ErrNoRows())) return base::Fail(errNoRow());
    return base::Fail(rows.error());
  }
  return scanRow(*rows);
}

base::Result<std::vector<itemRow>> rowsWhereArgs(const sqlitedb::DB& db, rowCondition cond,
                                                 std::span<const sqlitedb::Arg> args) {
  std::string sql(kSelectWhere);
  sql += cond.text();
  QB_ASSIGN_OR_RETURN(sqlitedb::Rows rows, db.QueryArgs(sql, args));
  std::vector<itemRow> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    QB_ASSIGN_OR_RETURN(itemRow r, scanRow(rows));
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<void> insertRow(const sqlitedb::DB& db, const itemRow& row, const base::Time& now) {
  return Changed(db.Exec(
      "INSERT INTO items (item_id, source, enc_size, enc_sha256, state, created_at, updated_at, "
      "device_id, folder) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.ItemID, row.Source, row.EncSize, row.EncSHA256, row.State, now.Unix(), now.Unix(),
      row.DeviceID, row.Folder));
}

base::Result<void> setState(const sqlitedb::DB& db, std::string_view item_id,
                            std::string_view state, const base::Time& now) {
  return Changed(db.Exec("UPDATE items SET state = ?, updated_at = ? WHERE item_id = ?", state,
                         now.Unix(), item_id));
}

base::Result<void> touch(const sqlitedb::DB& db, std::string_view item_id, const base::Time& now) {
  return Changed(db.Exec("UPDATE items SET updated_at = ? WHERE item_id = ?", now.Unix(), item_id));
}

base::Result<void> markStored(const sqlitedb::DB& db, std::string_view item_id,
                              std::string_view plain_sha256, int64_t plain_size,
                              std::string_view path, bool duplicate, const base::Time& now) {
  return Changed(db.Exec(
      "UPDATE items SET state = ?, plain_sha256 = ?, plain_size = ?, path = ?, duplicate = ?, "
      "last_error = '', updated_at = ? WHERE item_id = ?",
      kStateStored, plain_sha256, plain_size, path, duplicate, now.Unix(), item_id));
}

base::Result<void> markFailed(const sqlitedb::DB& db, std::string_view item_id,
                              std::string_view state, int attempts, std::string_view last_error,
                              const base::Time& now) {
  return Changed(db.Exec(
      "UPDATE items SET state = ?, attempts = ?, last_error = ?, updated_at = ? WHERE item_id = ?",
      state, attempts, last_error, now.Unix(), item_id));
}

base::Result<std::optional<std::string>> storedPathByHash(const sqlitedb::DB& db,
                                                          std::string_view plain_sha256) {
  auto rows = db.QueryRow(kStoredPathByHashSQL, plain_sha256, kStateStored);
  if (!rows) {
    if (base::Is(rows.error(), sqlitedb::ErrNoRows())) return std::optional<std::string>();
    return base::Fail(rows.error());
  }
  std::string path;
  QB_RETURN_IF_ERROR(rows->Scan(path));
  return std::optional<std::string>(std::move(path));
}

base::Result<LastStored> LastStoredAt(std::string_view path) {
  QB_ASSIGN_OR_RETURN(sqlitedb::DB db, openItemsDB(path));
  QB_ASSIGN_OR_RETURN(
      sqlitedb::Rows rows,
      db.QueryRow("SELECT max(updated_at), count(*) FROM items WHERE state = ? AND duplicate = 0",
                  kStateStored));
  std::optional<int64_t> latest;
  int64_t count = 0;
  QB_RETURN_IF_ERROR(rows.Scan(latest, count));
  LastStored out;
  if (latest) out.At = base::Time::Unix(*latest).Local();
  out.Count = count;
  return out;
}

}  // namespace ingest
