// Opening a database file: the connection name, the fixed connection settings and the
// numbered schema steps.
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "i18n/i18n.h"
#include "sqlitedb/detail/conn.h"
#include "sqlitedb/sqlitedb.h"

namespace sqlitedb {
namespace {

// The connection settings, run in this order on the new connection: waiting for a
// lock first lets the switch to WAL wait for another process that holds the file.
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);
constexpr std::string_view kPragmas[] = {"busy_timeout(5000)", "journal_mode(WAL)",
                                         "synchronous(FULL)"};

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// "file:" and the path written as a URL path, so that "?", "#", "%", spaces and
// non-ASCII bytes reach the file system unchanged once SQLite decodes them.
std::string ConnectionName(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  // A path starting with "//" would read as an authority: an empty one keeps it a path.
  if (path.starts_with("//")) out += "//";
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += "?";
  for (size_t i = 0; i < std::size(kPragmas); ++i) {
    if (i > 0) out += "&";
    out += "_pragma=";
    out += kPragmas[i];
  }
  return out;
}

base::Result<void> Connect(detail::Conn& conn, const DB& db) {
  // SQLite ends a URI path at an encoded NUL: it would open a shorter path.
  if (conn.path.find('\0') != std::string::npos) {
    return base::Fail(base::PathError("open", conn.path, EINVAL));
  }
  // The engine's count of its own memory takes one lock for the whole process around
  // every allocation, which threads reading at once queue on; nothing here reads the
  // count. It can be turned off only before the engine's first use (else this fails,
  // harmlessly).
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  std::string name = ConnectionName(conn.path);
  sqlite3* handle = nullptr;
  // No lock of the engine's own around each call on the connection: every call is
  // already made under the connection's lease, one thread at a time, and a query took
  // dozens of those locks (one per column read).
  int rc = sqlite3_open_v2(
      name.c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = detail::EngineFailure(handle, rc);
    sqlite3_close_v2(handle);
    return base::Fail(err);
  }
  sqlite3_extended_result_codes(handle, 1);
  {
    std::unique_lock lock(conn.mu);
    conn.db = handle;
  }
  for (std::string_view p : kPragmas) {
    std::string sql = "pragma " + std::string(p);
    // Switching a new file to WAL needs the file to itself, and when two connections
    // race for it the engine reports the lock at once instead of waiting (it would
    // otherwise deadlock): wait here, for as long as the busy time-out allows.
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (;;) {
      auto r = db.Exec(sql);
      if (r) break;
      if (!IsBusy(r.error()) || std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(r.error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {};
}

base::Result<int64_t> ReadVersion(const DB& db) {
  auto rows = db.QueryRow("PRAGMA user_version");
  if (!rows) return base::Fail(i18n::Errorf("lecture de la version : %w", rows.error()));
  return rows->Int64(0);
}

base::Error TooNew(int64_t version, size_t steps) {
  return i18n::Errorf("base en version %d, plus récente que ce programme (%d)", version,
                      static_cast<int64_t>(steps));
}

// Applies the steps after the file's version in one transaction, each step in a
// savepoint of its own: a failing step is undone alone and the steps before it are
// kept, yet a new file costs one commit (one flush) rather than one per step. The
// write lock is taken before the version is read again, so a second process opening
// the same file at the same moment waits and then finds the steps already applied.
base::Result<void> Migrate(const DB& db, detail::Conn& conn,
                           std::span<const std::string_view> steps) {
  QB_ASSIGN_OR_RETURN(int64_t version, ReadVersion(db));
  const auto n = static_cast<int64_t>(steps.size());
  if (version > n) return base::Fail(TooNew(version, steps.size()));
  if (version == n) return {};
  QB_ASSIGN_OR_RETURN(Transaction tx, db.Begin(TxMode::kImmediate));
  QB_ASSIGN_OR_RETURN(version, ReadVersion(db));
  if (version > n) return base::Fail(TooNew(version, steps.size()));
  base::Error failed;
  for (; version < n; ++version) {
    const int64_t step = version + 1;
    QB_RETURN_IF_ERROR(db.Exec("SAVEPOINT step"));
    auto r = detail::ExecScript(conn, steps[static_cast<size_t>(version)]);
    // A pragma takes no parameter; the number is the program's own.
    if (r) {
      if (auto v = db.Exec(base::Sprintf("PRAGMA user_version = %d", step)); !v) {
        r = base::Fail(v.error());
      }
    }
    if (!r) {
      failed = i18n::Errorf("migration %d : %w", step, r.error());
      // Some failures end the whole transaction by themselves: then nothing is kept.
      if (!db.Exec("ROLLBACK TO step") || !db.Exec("RELEASE step")) return base::Fail(failed);
      break;
    }
    QB_RETURN_IF_ERROR(db.Exec("RELEASE step"));
  }
  QB_RETURN_IF_ERROR(tx.Commit());
  if (failed) return base::Fail(failed);
  return {};
}

}  // namespace

base::Result<DB> Open(std::string_view path, std::span<const std::string_view> steps) {
  auto conn = std::make_shared<detail::Conn>();
  conn->path = std::string(path);
  DB db(conn, true);
  auto fail = [&](base::Error cause) {
    (void)db.Close();
    return base::Fail(i18n::Errorf("sqlitedb: %s : %w", path, cause));
  };
  if (auto r = Connect(*conn, db); !r) {
    return fail(i18n::Errorf("lecture de la version : %w", r.error()));
  }
  if (auto r = Migrate(db, *conn, steps); !r) return fail(r.error());
  return db;
}

}  // namespace sqlitedb
