// The connection, its lease, the statement cache, rows and transactions.
#include "sqlitedb/sqlitedb.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "sqlitedb/detail/conn.h"

namespace sqlitedb {
namespace detail {

namespace {

// An error reported by the engine: its message, and the extended result code.
class EngineError final : public base::ErrorNode {
 public:
  // Carries the extended result code chosen by EngineFailure. text() is the engine's message
  // alone, and EngineCode finds this node through base::As.
  EngineError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }
  std::string_view type_name() const override { return "*sqlite.Error"; }
  int code() const { return code_; }

 private:
  int code_;
  std::string msg_;
};

// Statements are fixed texts of the program, so the cache stays small; the bound
// only keeps a caller that builds texts from growing it without end.
constexpr size_t kMaxCached = 128;

// Also true for an empty string. A comment after the first statement contains characters outside
// this set, so a text like "SELECT 1; -- x" counts as more than one statement.
bool OnlySeparators(std::string_view s) {
  for (char c : s) {
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

// db may be null when the connection is already closed. The connection's extended code is used
// only when its low byte (the primary code) matches rc. Otherwise it belongs to some other call
// and rc is used as is. For example, a stored constraint code with rc = SQLITE_BUSY yields
// SQLITE_BUSY.
base::Error EngineFailure(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(std::make_shared<EngineError>(ext, msg ? msg : sqlite3_errstr(rc)));
}

// Returns 0 when err holds no EngineError, as with the fixed errors or errors from i18n::Errorf.
int EngineCode(const base::Error& err) {
  if (auto* e = base::As<EngineError>(err)) return e->code();
  return 0;
}

// Keeps the Conn alive and its mutex locked for as long as any holder of the shared Lease lives.
// The mutex is recursive, so the thread holding a transaction's lease can take further leases for
// the statements it runs inside it.
std::shared_ptr<Lease> Acquire(const std::shared_ptr<Conn>& conn) {
  auto lease = std::make_shared<Lease>();
  lease->conn = conn;
  lease->lock = std::unique_lock<std::recursive_mutex>(conn->mu);
  return lease;
}

// Runs every statement of a script in turn. Statements that ran before a failing one are not
// undone here. An empty text succeeds without calling the engine, and a closed connection gives
// ErrClosed.
base::Result<void> ExecScript(Conn& conn, std::string_view sql) {
  std::unique_lock lock(conn.mu);
  if (!conn.db) return base::Fail(ErrClosed());
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Prepares only the first statement of what is left. tail then marks where the next one
    // starts.
    int rc = sqlite3_prepare_v2(conn.db, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(EngineFailure(conn.db, rc));
    p = tail;
    if (!stmt) continue;  // white space or a comment
    // Rows returned by script statements are stepped through and discarded.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    base::Error err = rc == SQLITE_DONE ? base::Error() : EngineFailure(conn.db, rc);
    sqlite3_finalize(stmt);
    if (err) return base::Fail(err);
  }
  return {};
}

// The caller must hold the lease on an open connection. A cached statement is handed out only when
// no open Rows is using it. Otherwise, for example the same query nested inside its own loop, a
// fresh statement is prepared.
base::Result<sqlite3_stmt*> Prepare(Conn& conn, std::string_view sql, CachedStmt** cached) {
  *cached = nullptr;
  if (auto it = conn.cache.find(sql); it != conn.cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    *cached = &it->second;
    return it->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(conn.db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return base::Fail(EngineFailure(conn.db, rc));
  // rest is whatever follows the first statement in the text.
  std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  if (!stmt || !OnlySeparators(rest)) {
    // An empty text, or several statements where only the first would run.
    sqlite3_finalize(stmt);
    return base::Fail(i18n::Errorf("sqlitedb: une seule instruction par appel : %q", sql));
  }
  // The contains check matters when the entry exists but is in use. The fresh statement then stays
  // uncached, *cached remains null, and Rows finalizes it on release. The same happens once 128
  // entries exist.
  if (conn.cache.size() < kMaxCached && !conn.cache.contains(sql)) {
    // Marked in use at once, because it goes straight to the caller.
    auto [it, _] = conn.cache.emplace(std::string(sql), CachedStmt{stmt, true});
    *cached = &it->second;
  }
  return stmt;
}

}  // namespace detail

using detail::Conn;
using detail::Lease;

namespace {

// The number of arguments must equal the number of parameters exactly. For example, "?, ?" with
// one argument fails with "2 paramètres attendus, 1 reçus". Parameter indexes are 1-based.
// SQLITE_TRANSIENT makes the engine copy texts and blobs, so args need not outlive the call.
base::Result<void> Bind(sqlite3* db, sqlite3_stmt* stmt, std::span<const Arg> args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return base::Fail(i18n::Errorf("sqlitedb: %d paramètres attendus, %d reçus", want,
                                   static_cast<int>(args.size())));
  }
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, i + 1);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i + 1, a.int_value());
        break;
      case Arg::Kind::kFloat:
        rc = sqlite3_bind_double(stmt, i + 1, a.float_value());
        break;
      case Arg::Kind::kText:
        rc = sqlite3_bind_text64(stmt, i + 1, a.bytes().data(), a.bytes().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt, i + 1, a.bytes().data(), a.bytes().size(), SQLITE_TRANSIENT);
        break;
      case Arg::Kind::kTooLarge:
        return base::Fail(i18n::Errorf("sqlitedb: paramètre %d : entier trop grand", i + 1));
    }
    if (rc != SQLITE_OK) return base::Fail(detail::EngineFailure(db, rc));
  }
  return {};
}

}  // namespace

// ---- Rows ----------------------------------------------------------------------

Rows::Rows(std::shared_ptr<Lease> lease, sqlite3_stmt* stmt, detail::CachedStmt* cached)
    : lease_(std::move(lease)), stmt_(stmt), cached_(cached) {}

Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)), stmt_(o.stmt_), cached_(o.cached_), has_row_(o.has_row_) {
  // Emptied, so the source's destructor releases nothing.
  o.stmt_ = nullptr;
  o.cached_ = nullptr;
  o.has_row_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Gives back this object's own statement and lease before taking over o's.
    Release();
    lease_ = std::move(o.lease_);
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    has_row_ = o.has_row_;
    o.stmt_ = nullptr;
    o.cached_ = nullptr;
    o.has_row_ = false;
  }
  return *this;
}

Rows::~Rows() {
  Release();
}

void Rows::Close() {
  Release();
}

// Safe to call repeatedly. A cached statement is reset and its bindings cleared, so the next
// Prepare finds it clean. lease_ is dropped last, so this work is done while the connection is
// still held.
void Rows::Release() {
  has_row_ = false;
  if (stmt_) {
    // A closed connection has dropped its cache: the statement is ours to finalize.
    if (cached_ && lease_->conn->db) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->in_use = false;
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    cached_ = nullptr;
  }
  lease_.reset();
}

// Releases at the end or on an error, so the connection is given back as soon as the query
// finishes. Calls after that return false.
base::Result<bool> Rows::Next() {
  if (!stmt_) return false;
  // Close may have run on this thread while the Rows was open.
  if (!lease_->conn->db) {
    Release();
    return base::Fail(ErrClosed());
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  base::Error err;
  if (rc != SQLITE_DONE) err = detail::EngineFailure(lease_->conn->db, rc);
  Release();
  if (err) return base::Fail(err);
  return false;
}

int Rows::ColumnCount() const {
  // Zero before the first row and after the end.
  return has_row_ ? sqlite3_data_count(stmt_) : 0;
}

ColumnType Rows::Type(int i) const {
  // Out-of-range columns and calls with no current row read as NULL.
  if (!has_row_ || i < 0 || i >= sqlite3_data_count(stmt_)) return ColumnType::kNull;
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return ColumnType::kInt;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

int64_t Rows::Int64(int i) const {
  // A NULL reads as 0. A text is converted by the engine's own rules.
  return IsNull(i) ? 0 : sqlite3_column_int64(stmt_, i);
}

double Rows::Double(int i) const {
  return IsNull(i) ? 0 : sqlite3_column_double(stmt_, i);
}

namespace {

// The bytes of a text or blob column of the current row, as the engine holds them
// (valid until the statement moves on); the text form of a number for a number.
std::string_view ColumnBytes(sqlite3_stmt* stmt, int i, int type) {
  // Asking for the text or blob form first means sqlite3_column_bytes, called next, measures that
  // same form. For a number it is the length of its text.
  const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                      : static_cast<const void*>(sqlite3_column_text(stmt, i));
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

}  // namespace

// Numbers come back in the engine's text form, and blobs as raw bytes.
std::string Rows::Text(int i) const {
  const ColumnType t = Type(i);
  if (t == ColumnType::kNull) return {};
  return std::string(ColumnBytes(stmt_, i, t == ColumnType::kBlob ? SQLITE_BLOB : SQLITE_TEXT));
}

base::Result<void> Rows::CheckColumn(int i) const {
  // Every ScanOne starts here, so reading with no current row or past the last column is an error
  // rather than a NULL.
  if (!has_row_) return base::Fail(ErrNoRows());
  if (i < 0 || i >= sqlite3_data_count(stmt_)) {
    return base::Fail(i18n::Errorf("sqlitedb: colonne %d absente", i));
  }
  return {};
}

base::Result<void> Rows::ScanOne(int i, std::string& out) const {
  QB_RETURN_IF_ERROR(CheckColumn(i));
  // The column's type is asked once and its bytes copied straight into out: a device
  // row is read this way on every phone request.
  const int type = sqlite3_column_type(stmt_, i);
  switch (type) {
    case SQLITE_NULL:
      return base::Fail(i18n::Errorf("sqlitedb: colonne %d : valeur NULL", i));
    case SQLITE_INTEGER:
      out = std::to_string(sqlite3_column_int64(stmt_, i));
      return {};
    case SQLITE_FLOAT:
      out = base::FormatFloat(sqlite3_column_double(stmt_, i), 'g', -1);
      return {};
    default:
      out.assign(ColumnBytes(stmt_, i, type));
      return {};
  }
}

// A float is accepted only when it is whole and within [-2^63, 2^63). For example, 3.0 gives 3,
// while 3.5 and 1e19 fail. A text or blob must parse entirely as an integer, so "42" is accepted
// and "4x" is not.
base::Result<void> Rows::ScanOne(int i, int64_t& out) const {
  QB_RETURN_IF_ERROR(CheckColumn(i));
  auto bad = [&] {
    return base::Fail(
        i18n::Errorf("sqlitedb: colonne %d : valeur %q illisible en %s", i, Text(i), "INTEGER"));
  };
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return base::Fail(i18n::Errorf("sqlitedb: colonne %d : valeur NULL", i));
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt_, i);
      return {};
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, i);
      if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return bad();
      out = static_cast<int64_t>(d);
      return {};
    }
    default: {
      int64_t v = 0;
      if (!base::ParseInt64(Text(i), v)) return bad();
      out = v;
      return {};
    }
  }
}

// Narrows through int64_t. A value such as 3000000000 fits int64 but not int, so it fails.
base::Result<void> Rows::ScanOne(int i, int& out) const {
  int64_t v = 0;
  QB_RETURN_IF_ERROR(ScanOne(i, v));
  if (v < INT32_MIN || v > INT32_MAX) {
    return base::Fail(
        i18n::Errorf("sqlitedb: colonne %d : valeur %q illisible en %s", i, Text(i), "INTEGER"));
  }
  out = static_cast<int>(v);
  return {};
}

// Only 0 and 1 are accepted, including the texts "0" and "1". v starts at -1 so that a failed read
// is never taken for a valid value. A NULL keeps its own NULL error; any other failure, or a value
// such as 2, reports BOOLEAN.
base::Result<void> Rows::ScanOne(int i, bool& out) const {
  int64_t v = -1;
  auto r = ScanOne(i, v);
  if (r && (v == 0 || v == 1)) {
    out = v == 1;
    return {};
  }
  if (!r && IsNull(i)) return r;
  return base::Fail(
      i18n::Errorf("sqlitedb: colonne %d : valeur %q illisible en %s", i, Text(i), "BOOLEAN"));
}

// Integers and floats convert directly. A text must be consumed whole by from_chars and must not
// be empty, so "1.5" succeeds while "1.5 " and "" fail.
base::Result<void> Rows::ScanOne(int i, double& out) const {
  QB_RETURN_IF_ERROR(CheckColumn(i));
  switch (Type(i)) {
    case ColumnType::kNull:
      return base::Fail(i18n::Errorf("sqlitedb: colonne %d : valeur NULL", i));
    case ColumnType::kInt:
    case ColumnType::kFloat:
      out = Double(i);
      return {};
    default: {
      std::string t = Text(i);
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) {
        return base::Fail(
            i18n::Errorf("sqlitedb: colonne %d : valeur %q illisible en %s", i, t, "REAL"));
      }
      out = d;
      return {};
    }
  }
}

// ---- DB ------------------------------------------------------------------------

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    // An owner closes its current connection before taking o's. A transaction's view closes
    // nothing.
    if (owner_) (void)Close();
    conn_ = std::move(o.conn_);
    owner_ = o.owner_;
    o.owner_ = false;
  }
  return *this;
}

DB::~DB() {
  if (owner_) (void)Close();
}

bool DB::is_open() const {
  if (!conn_) return false;
  // Taking the mutex waits out a lease held by another thread.
  std::unique_lock lock(conn_->mu);
  return conn_->db != nullptr;
}

const std::string& DB::path() const {
  // A static, so the returned reference stays valid on a DB that holds no connection.
  static const std::string empty;
  return conn_ ? conn_->path : empty;
}

base::Result<Rows> DB::Run(std::string_view sql, std::span<const Arg> args) const {
  if (!conn_) return base::Fail(ErrClosed());
  // The lease is taken before checking db, so the check, Prepare and Bind all happen under one
  // hold of the connection.
  auto lease = detail::Acquire(conn_);
  if (!conn_->db) return base::Fail(ErrClosed());
  detail::CachedStmt* cached = nullptr;
  QB_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, detail::Prepare(*conn_, sql, &cached));
  // The Rows is built before Bind. A Bind failure then releases the statement through the Rows
  // destructor, which returns a cached entry to the cache.
  Rows rows(std::move(lease), stmt, cached);
  QB_RETURN_IF_ERROR(Bind(conn_->db, stmt, args));
  return rows;
}

base::Result<int64_t> DB::ExecArgs(std::string_view sql, std::span<const Arg> args) const {
  if (!conn_) return base::Fail(ErrClosed());
  // Held across the statement and the reading of its change count, so that another
  // thread's statement cannot come between them.
  auto lease = detail::Acquire(conn_);
  QB_ASSIGN_OR_RETURN(Rows rows, Run(sql, args));
  // A read-only statement reports 0. sqlite3_changes64 would otherwise repeat the count of the
  // last write.
  bool readonly = sqlite3_stmt_readonly(rows.stmt_) != 0;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
  }
  // Close may have run on this thread while the statement was held.
  if (readonly || !conn_->db) return int64_t{0};
  return static_cast<int64_t>(sqlite3_changes64(conn_->db));
}

base::Result<Rows> DB::QueryArgs(std::string_view sql, std::span<const Arg> args) const {
  return Run(sql, args);
}

base::Result<Rows> DB::QueryRowArgs(std::string_view sql, std::span<const Arg> args) const {
  QB_ASSIGN_OR_RETURN(Rows rows, Run(sql, args));
  QB_ASSIGN_OR_RETURN(bool found, rows.Next());
  // Next has already released the statement and lease when there is no row.
  if (!found) return base::Fail(ErrNoRows());
  return rows;
}

base::Result<Transaction> DB::Begin(TxMode mode) const {
  if (!conn_) return base::Fail(ErrClosed());
  // The lease passes into the Transaction. No other thread's statement can then run between BEGIN
  // and this transaction's own statements.
  auto lease = detail::Acquire(conn_);
  QB_RETURN_IF_ERROR(Exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  // A non-owning view: destroying the transaction never closes the connection.
  return Transaction(DB(conn_, false), std::move(lease));
}

base::Result<void> DB::InTransaction(
    TxMode mode, const std::function<base::Result<void>(Transaction&)>& fn) const {
  QB_ASSIGN_OR_RETURN(Transaction tx, Begin(mode));
  if (auto r = fn(tx); !r) {
    (void)tx.Rollback();
    return r;
  }
  return tx.Commit();
}

// A second call, or a call on a DB with no connection, succeeds without doing anything. Idle
// cached statements are finalized here. Those still held by a Rows are left to it, and its Release
// finalizes them because db is null by then.
base::Result<void> DB::Close() {
  if (!conn_) return {};
  std::unique_lock lock(conn_->mu);
  if (!conn_->db) return {};
  for (auto& [sql, c] : conn_->cache) {
    if (!c.in_use) sqlite3_finalize(c.stmt);
  }
  conn_->cache.clear();
  sqlite3* db = conn_->db;
  conn_->db = nullptr;
  // close_v2 waits for statements still held by a Rows of this thread to be finalized.
  int rc = sqlite3_close_v2(db);
  // The handle is gone, so the message and code come from rc alone.
  if (rc != SQLITE_OK) return base::Fail(detail::EngineFailure(nullptr, rc));
  return {};
}

// ---- Transaction -----------------------------------------------------------------

Transaction::Transaction(Transaction&& o) noexcept
    : db_(std::move(o.db_)), lease_(std::move(o.lease_)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    // An unfinished transaction being overwritten is rolled back first.
    if (lease_) (void)Rollback();
    db_ = std::move(o.db_);
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Transaction::~Transaction() {
  // Dropping an unfinished transaction rolls it back.
  if (lease_) (void)Rollback();
}

base::Result<void> Transaction::Finish(std::string_view sql) {
  if (!lease_) return base::Fail(i18n::New("sqlitedb: transaction déjà terminée"));
  // Moving the lease out marks the transaction finished even when this call fails. The local copy
  // keeps the connection held until the function returns.
  auto lease = std::move(lease_);
  sqlite3* db = lease->conn->db;
  if (!db) return base::Fail(ErrClosed());
  // Some failures (a full disk, an interrupted write) end the transaction inside the
  // engine already; there is then nothing left to commit or roll back.
  if (sqlite3_get_autocommit(db)) {
    // With autocommit back on, no transaction is open, so a rollback has nothing to do.
    if (sql == "ROLLBACK") return {};
  }
  auto r = db_.Exec(sql);
  // A failed COMMIT, such as one that found the file busy, can leave the transaction open. It is
  // rolled back so the connection is given back outside any transaction.
  if (!r && sql == "COMMIT" && lease->conn->db && !sqlite3_get_autocommit(lease->conn->db)) {
    (void)db_.Exec("ROLLBACK");
  }
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> Transaction::Commit() {
  return Finish("COMMIT");
}
base::Result<void> Transaction::Rollback() {
  return Finish("ROLLBACK");
}

// ---- errors ------------------------------------------------------------------------

const base::Error& ErrNoRows() {
  // Built once and returned by reference, so every caller gets the same error object.
  static const base::Error e = i18n::New("sqlitedb: aucune ligne");
  return e;
}

const base::Error& ErrClosed() {
  static const base::Error e = i18n::New("sqlitedb: base fermée");
  return e;
}

int Code(const base::Error& err) {
  // Keeps only the primary code. For example, SQLITE_CONSTRAINT_UNIQUE (2067) masks to
  // SQLITE_CONSTRAINT (19).
  return detail::EngineCode(err) & 0xff;
}
bool IsBusy(const base::Error& err) {
  return Code(err) == SQLITE_BUSY;
}
bool IsConstraint(const base::Error& err) {
  return Code(err) == SQLITE_CONSTRAINT;
}

}  // namespace sqlitedb
