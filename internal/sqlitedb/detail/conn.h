// The shared state behind a DB: the SQLite handle, the lock that leases it, and the
// cache of prepared statements. Only the package's own files include it.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace sqlitedb::detail {

struct CachedStmt {
  sqlite3_stmt* stmt;
  bool in_use;  // a Rows is stepping it; a second use of the same text prepares anew
};

// Looks a statement up by its text without making a string of it.
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Conn {
  // Recursive: the thread that holds the lease (an open Rows or Transaction) may run
  // further statements on the connection; every other thread waits.
  std::recursive_mutex mu;
  sqlite3* db = nullptr;  // null once closed
  std::string path;
  // By SQL text, guarded by mu.
  std::unordered_map<std::string, CachedStmt, SqlHash, std::equal_to<>> cache;
};

// Holds the connection for its lifetime.
struct Lease {
  std::shared_ptr<Conn> conn;
  std::unique_lock<std::recursive_mutex> lock;
};

std::shared_ptr<Lease> Acquire(const std::shared_ptr<Conn>& conn);
// The engine's current error (or the bare code's text when there is no handle).
base::Error EngineFailure(sqlite3* db, int rc);
int EngineCode(const base::Error& err);
// Runs every statement of a fixed text (schema steps), in order.
base::Result<void> ExecScript(Conn& conn, std::string_view sql);
// A prepared statement for sql, from the cache when one is free; *cached names the
// cache entry now marked in use, or null for a statement the caller must finalize.
base::Result<sqlite3_stmt*> Prepare(Conn& conn, std::string_view sql, CachedStmt** cached);

}  // namespace sqlitedb::detail
