// SQLite databases of the agent: the one opener (fixed connection settings and the
// caller's numbered schema steps) and a small typed layer over the C API.
//
// A DB is one connection shared by every thread of the process. Each statement, each
// open Rows and each Transaction holds the connection for as long as it lives (a
// lease), so another thread's statement waits instead of running inside someone
// else's transaction or between two rows of someone else's query. Every call into the
// engine is made under that lease, which is why connections are opened without the
// engine's own lock around each call. The thread that holds the lease may keep
// issuing statements through the same DB (they run inside its transaction); a thread
// must never wait for another thread while it holds a Rows or a Transaction. Rows and
// Transaction stay on the thread that made them.
//
// SQL texts are fixed strings of the program; every outside value reaches SQLite as a
// bound "?" parameter, never spliced into the text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlitedb {

namespace detail {
struct Conn;
struct Lease;
struct CachedStmt;
}  // namespace detail

// Marks a parameter to be bound as a blob rather than as text.
struct Blob {
  std::string_view data;
};

// One value bound to a "?" parameter. Texts and blobs are copied, so an argument list
// may outlive the values it was built from.
class Arg {
 public:
  enum class Kind { kNull, kInt, kFloat, kText, kBlob, kTooLarge };

  Arg() : kind_(Kind::kNull) {}
  Arg(std::nullptr_t) : Arg() {}                     // NOLINT
  Arg(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v) {  // NOLINT
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      // SQLite integers are signed 64-bit: a larger value is refused when bound.
      kind_ = v > static_cast<T>(INT64_MAX) ? Kind::kTooLarge : Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    }
  }
  Arg(double v) : kind_(Kind::kFloat), f_(v) {}                                 // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), s_(v) {}                        // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), s_(v) {}                      // NOLINT
  Arg(std::string&& v) : kind_(Kind::kText), s_(std::move(v)) {}                // NOLINT
  Arg(const char* v) : kind_(v ? Kind::kText : Kind::kNull), s_(v ? v : "") {}  // NOLINT
  Arg(Blob b) : kind_(Kind::kBlob), s_(b.data) {}                               // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  double float_value() const { return f_; }
  const std::string& bytes() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
};

// The storage class of a column value in the current row.
enum class ColumnType { kNull, kInt, kFloat, kText, kBlob };

// The rows of a query, read one at a time. While a Rows is open it holds the
// connection; it gives it back when Next reports the end, on Close, or when destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row: true when there is one, false at the end.
  base::Result<bool> Next();
  // True while positioned on a row.
  bool HasRow() const { return has_row_; }
  // Ends the query now and gives the connection back.
  void Close();

  // The current row. Out-of-range columns read as NULL.
  int ColumnCount() const;
  ColumnType Type(int i) const;
  bool IsNull(int i) const { return Type(i) == ColumnType::kNull; }
  int64_t Int64(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;  // text or blob bytes; "" for NULL

  // Reads the current row's columns, in order, into the outputs (std::string, int64_t,
  // int, bool, double, or std::optional of those for nullable columns). Conversions
  // are strict: NULL into a plain output, a text that is not a number into a number,
  // or a boolean other than 0 and 1 is an error, as is asking for more columns than
  // the row has.
  template <class... T>
  base::Result<void> Scan(T&... out) const;

 private:
  friend class DB;
  Rows(std::shared_ptr<detail::Lease> lease, sqlite3_stmt* stmt, detail::CachedStmt* cached);
  void Release();
  base::Result<void> ScanOne(int i, std::string& out) const;
  base::Result<void> ScanOne(int i, int64_t& out) const;
  base::Result<void> ScanOne(int i, int& out) const;
  base::Result<void> ScanOne(int i, bool& out) const;
  base::Result<void> ScanOne(int i, double& out) const;
  template <class T>
  base::Result<void> ScanOne(int i, std::optional<T>& out) const;
  base::Result<void> CheckColumn(int i) const;

  std::shared_ptr<detail::Lease> lease_;
  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStmt* cached_ = nullptr;  // the cache entry, or null for a one-off statement
  bool has_row_ = false;
};

// Calls f with the arguments turned into a list of bound values, for functions that
// take parameters and pass them on to a statement.
template <class F, class... A>
auto WithArgs(const F& f, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return f(std::span<const Arg>{});
  } else {
    const Arg list[] = {Arg(args)...};
    return f(std::span<const Arg>(list));
  }
}

class Transaction;

// The last commit a database in WAL mode shows, as its WAL index header and its file
// header say: two marks taken apart are equal only if nothing was committed in
// between, by any connection of any process (every commit rewrites the index header).
struct CommitMark {
  std::array<unsigned char, 48> index{};
  std::array<unsigned char, 8> file{};  // the change counter and the version it is valid for
  bool operator==(const CommitMark&) const = default;
};

enum class TxMode {
  kDeferred,   // BEGIN: takes the write lock at the first write
  kImmediate,  // BEGIN IMMEDIATE: takes the write lock now (waits up to the busy time-out)
};

// An open database: one connection with a cache of prepared statements. Thread-safe;
// move-only; closed by Close or on destruction.
class DB {
 public:
  DB() = default;  // not open
  DB(DB&&) noexcept = default;
  DB& operator=(DB&&) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  bool is_open() const;
  // The path the database was opened with.
  const std::string& path() const;

  // Runs one statement to its end (any rows it returns are skipped) and returns the
  // number of rows it inserted, changed or deleted.
  template <class... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) const;
  base::Result<int64_t> ExecArgs(std::string_view sql, std::span<const Arg> args) const;

  // Runs one query and returns its rows, before the first one (call Next).
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) const;
  base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) const;

  // Runs one query and returns its rows positioned on the first one; ErrNoRows() when
  // the query returns none.
  template <class... A>
  base::Result<Rows> QueryRow(std::string_view sql, const A&... args) const;
  base::Result<Rows> QueryRowArgs(std::string_view sql, std::span<const Arg> args) const;

  // The mark of the last commit, read without a transaction through the connection's
  // own file (no lock taken, no file opened). None whenever it cannot be told for sure:
  // not in WAL mode, the index not set up or being written at that moment, the
  // connection closed or in a transaction. A mark taken before a read, and found equal
  // later, means that what the read saw is still what the database holds.
  std::optional<CommitMark> LastCommit() const;

  // Begins a transaction that holds the connection until it commits or rolls back.
  base::Result<Transaction> Begin(TxMode mode = TxMode::kDeferred) const;
  // Runs fn in a transaction: commits when fn succeeds, rolls back when it fails (and
  // returns fn's error).
  base::Result<void> InTransaction(TxMode mode,
                                   const std::function<base::Result<void>(Transaction&)>& fn) const;

  // Closes the connection (waiting for a lease held by another thread). Statements
  // after it fail with ErrClosed(). Closing twice is fine.
  base::Result<void> Close();

 private:
  friend base::Result<DB> Open(std::string_view path, std::span<const std::string_view> steps);
  friend class Transaction;
  DB(std::shared_ptr<detail::Conn> conn, bool owner) : conn_(std::move(conn)), owner_(owner) {}
  base::Result<Rows> Run(std::string_view sql, std::span<const Arg> args) const;

  std::shared_ptr<detail::Conn> conn_;
  bool owner_ = false;  // a transaction's view of the connection does not close it
};

// A transaction. Statements made through it (or through its DB on the same thread)
// run inside it. Destroying it without Commit rolls it back.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  template <class... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) const {
    return db_.Exec(sql, args...);
  }
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) const {
    return db_.Query(sql, args...);
  }
  template <class... A>
  base::Result<Rows> QueryRow(std::string_view sql, const A&... args) const {
    return db_.QueryRow(sql, args...);
  }
  const DB& db() const { return db_; }

  // Commits. When the commit fails the transaction is rolled back and the failure
  // returned. Either way the connection is given back.
  base::Result<void> Commit();
  base::Result<void> Rollback();

 private:
  friend class DB;
  Transaction(DB view, std::shared_ptr<detail::Lease> lease)
      : db_(std::move(view)), lease_(std::move(lease)) {}
  base::Result<void> Finish(std::string_view sql);

  DB db_;                                 // shares the connection, does not own it
  std::shared_ptr<detail::Lease> lease_;  // null once finished
};

// Opens (creating when missing) the database at path, whose folder must exist, with a
// busy time-out of 5000 ms, the WAL journal and FULL synchronous mode, and brings its
// schema up to the number of steps: step n (from 1) is steps[n-1]; the file's
// user_version counts the steps applied; a file newer than the list is refused. Each
// step runs in its own write transaction, after reading the version again inside it,
// so two processes opening one file at once never apply a step twice.
base::Result<DB> Open(std::string_view path, std::span<const std::string_view> steps);

// Fixed errors.
const base::Error& ErrNoRows();  // QueryRow found no row
const base::Error& ErrClosed();  // the database is closed

// The SQLite primary result code carried anywhere in err (SQLITE_BUSY is 5); 0 when
// err holds no engine error.
int Code(const base::Error& err);
// The file stayed locked by another connection past the busy time-out.
bool IsBusy(const base::Error& err);
// A UNIQUE, NOT NULL, CHECK or other constraint refused the change.
bool IsConstraint(const base::Error& err);

// ---- implementation ----------------------------------------------------------

template <class... A>
base::Result<int64_t> DB::Exec(std::string_view sql, const A&... args) const {
  return WithArgs([&](std::span<const Arg> a) { return ExecArgs(sql, a); }, args...);
}

template <class... A>
base::Result<Rows> DB::Query(std::string_view sql, const A&... args) const {
  return WithArgs([&](std::span<const Arg> a) { return QueryArgs(sql, a); }, args...);
}

template <class... A>
base::Result<Rows> DB::QueryRow(std::string_view sql, const A&... args) const {
  return WithArgs([&](std::span<const Arg> a) { return QueryRowArgs(sql, a); }, args...);
}

template <class T>
base::Result<void> Rows::ScanOne(int i, std::optional<T>& out) const {
  QB_RETURN_IF_ERROR(CheckColumn(i));
  if (IsNull(i)) {
    out.reset();
    return {};
  }
  T v{};
  QB_RETURN_IF_ERROR(ScanOne(i, v));
  out = std::move(v);
  return {};
}

template <class... T>
base::Result<void> Rows::Scan(T&... out) const {
  base::Result<void> r;
  int i = 0;
  ((r = r ? ScanOne(i++, out) : r), ...);
  return r;
}

}  // namespace sqlitedb
