// The items database of one profile: its schema steps and the row operations on the
// table `items` that the store and the filing use.
//
// Paths in the database are relative to the destination root, with "/" between
// elements; times are Unix seconds; booleans are 0 and 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ingest/item.h"
#include "sqlitedb/sqlitedb.h"

namespace ingest {

// The four schema steps of an items database, in order.
std::span<const std::string_view> itemSchemaSteps();
// sqlitedb::Open with those steps (the folder must exist).
base::Result<sqlitedb::DB> openItemsDB(std::string_view path);

// One row of `items` as the row operations read it (created_at and plain_size are
// written but never read back).
struct itemRow {
  std::string ItemID;
  ingest::Source Source;
  int64_t EncSize = 0;
  std::string EncSHA256;
  ingest::State State;
  int Attempts = 0;
  std::string LastError;
  std::string PlainSHA256;
  std::string Path;
  bool Duplicate = false;
  base::Time UpdatedAt;  // local time zone
  std::string DeviceID;
  std::string Folder;
};

// A condition for rowsWhere: only a text fixed in the program can be one (outside
// values go in its "?" parameters).
class rowCondition {
 public:
  consteval rowCondition(const char* text) : text_(text) {}  // NOLINT
  std::string_view text() const { return text_; }

 private:
  const char* text_;
};

// The current row of rows (a single-row query or a row of a multi-row one) selected
// with the thirteen columns in itemRow's order; errNoRow when there is none.
base::Result<itemRow> scanRow(const sqlitedb::Rows& rows);
// The row of an item; errNoRow when there is none.
base::Result<itemRow> getRow(const sqlitedb::DB& db, std::string_view item_id);
// Every row where the condition holds, in the database's order. The first row that
// cannot be read fails the whole call.
base::Result<std::vector<itemRow>> rowsWhereArgs(const sqlitedb::DB& db, rowCondition cond,
                                                 std::span<const sqlitedb::Arg> args);
template <class... A>
base::Result<std::vector<itemRow>> rowsWhere(const sqlitedb::DB& db, rowCondition cond,
                                             const A&... args) {
  return sqlitedb::WithArgs(
      [&](std::span<const sqlitedb::Arg> a) { return rowsWhereArgs(db, cond, a); }, args...);
}

// Changes of one row. None checks that the row exists: changing a missing row changes
// nothing and succeeds.
base::Result<void> insertRow(const sqlitedb::DB& db, const itemRow& row, const base::Time& now);
base::Result<void> setState(const sqlitedb::DB& db, std::string_view item_id,
                            std::string_view state, const base::Time& now);
base::Result<void> touch(const sqlitedb::DB& db, std::string_view item_id, const base::Time& now);
// "stored" with the content's hash and size, its path and the duplicate flag; the last
// error is emptied, the attempts stay.
base::Result<void> markStored(const sqlitedb::DB& db, std::string_view item_id,
                              std::string_view plain_sha256, int64_t plain_size,
                              std::string_view path, bool duplicate, const base::Time& now);
base::Result<void> markFailed(const sqlitedb::DB& db, std::string_view item_id,
                              std::string_view state, int attempts, std::string_view last_error,
                              const base::Time& now);

// The stored path of an earlier item of that content that has a file of its own
// (stored, not a duplicate); nullopt when there is none.
base::Result<std::optional<std::string>> storedPathByHash(const sqlitedb::DB& db,
                                                          std::string_view plain_sha256);
// Its query, whose plan the tests check (it runs for every filed item).
extern const std::string_view kStoredPathByHashSQL;

struct LastStored {
  base::Time At;  // the latest filed photo's updated_at; the zero time when none
  int64_t Count = 0;
};
// The latest filing time and the number of filed photos (duplicates not counted) of
// the items database at path, opened for the call (created when missing).
base::Result<LastStored> LastStoredAt(std::string_view path);

}  // namespace ingest
