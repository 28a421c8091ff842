// The mark of a database's last commit, read the way SQLite's own readers look for a
// new commit before they lock anything.
#include <cstring>

#include "sqlitedb/detail/conn.h"
#include "sqlitedb/sqlitedb.h"

namespace sqlitedb {

namespace {

// The WAL index begins with two copies of a 48-byte header that a commit writes the
// second copy first: equal copies are a header not being written. Byte 12 says it
// was set up.
constexpr size_t kIndexHeader = 48;
// The file header: bytes 18 and 19 are 2 in WAL mode; the change counter (24) and the
// version it is valid for (92) move with every commit made in rollback mode, so that
// a database that left WAL mode and came back shows another mark.
constexpr int kFileHeader = 100;

}  // namespace

std::optional<CommitMark> DB::LastCommit() const {
  if (!conn_) return std::nullopt;
  auto lease = detail::Acquire(conn_);
  sqlite3* db = conn_->db;
  // Inside a transaction the connection reads its own snapshot, whatever the mark.
  if (!db || !sqlite3_get_autocommit(db)) return std::nullopt;
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f ||
      !f->pMethods || f->pMethods->iVersion < 2 || !f->pMethods->xShmMap ||
      !f->pMethods->xShmBarrier) {
    return std::nullopt;
  }
  unsigned char head[kFileHeader];
  if (f->pMethods->xRead(f, head, kFileHeader, 0) != SQLITE_OK) return std::nullopt;
  if (head[18] != 2 || head[19] != 2) return std::nullopt;
  // The connection's own mapping of the index (a WAL connection has it from its first
  // read on), not extended.
  void volatile* region = nullptr;
  if (f->pMethods->xShmMap(f, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) {
    return std::nullopt;
  }
  const volatile unsigned char* index = static_cast<const volatile unsigned char*>(region);
  CommitMark m;
  unsigned char second[kIndexHeader];
  for (size_t i = 0; i < kIndexHeader; ++i)
    m.index[i] = index[i];
  f->pMethods->xShmBarrier(f);
  for (size_t i = 0; i < kIndexHeader; ++i)
    second[i] = index[kIndexHeader + i];
  if (std::memcmp(m.index.data(), second, kIndexHeader) != 0 || m.index[12] != 1) {
    return std::nullopt;
  }
  std::memcpy(m.file.data(), head + 24, 4);
  std::memcpy(m.file.data() + 4, head + 92, 4);
  return m;
}

}  // namespace sqlitedb
