// Errors as values: a nullable handle to an immutable error node.
//
// An Error is compared by identity: two handles are the same error only when they
// point at the same node. Sentinels are nodes made once (function-local statics) and
// found again through any wrapping with Is(). A node may wrap any number of causes
// ("%w: %w" wraps two); Is() and As() walk the whole tree depth-first.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// One error. Implementations are immutable once made and may be shared across threads.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's text (French for the system's own errors).
  virtual std::string text() const = 0;
  // The errors this one wraps, in order.
  virtual std::vector<Error> unwrap() const;
  // Lets a node match a target other than itself (an errno matching ErrNotExist).
  virtual bool is(const Error& target) const;
  // The type shown by the formatter's wrong-verb marker.
  virtual std::string_view type_name() const { return "*errors.errorString"; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: null means "no error"
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The text; "<nil>" when there is no error.
  std::string text() const;
  std::vector<Error> unwrap() const;
  const ErrorNode* node() const { return node_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The failure side of a Result. A null error is replaced by a generic one so that a
// failure can never read as success.
std::unexpected<Error> Fail(Error err);

// errors.New: a new error (a new identity) with a fixed text.
Error New(std::string_view text);

// True when err or any error it wraps is target (or matches it, see ErrorNode::is).
// Is(nullptr, nullptr) is true; Is(err, nullptr) is false for a non-null err.
bool Is(const Error& err, const Error& target);

// The first node of type T in err's tree, depth-first; nullptr when none.
template <class T>
const T* As(const Error& err);

// One error wrapping every non-null error of the list; null when all are null.
// Its text joins theirs with newlines.
Error Join(std::vector<Error> errs);

// ---- Operating-system errors -------------------------------------------------

// A bare errno value; text is the system's message with a lower-case first letter
// ("no such file or directory"). Matches ErrNotExist/ErrExist/ErrPermission.
Error Errno(int code);
// The same errno worded by the system call that failed, where that system has its own
// message (a Windows error code's text); matched and found by ErrnoOf as Errno(code).
Error Errno(int code, std::string text);
// An operation on a path that failed with an errno: "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int code);
// A two-path operation: "rename /a /b: file exists".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code);
// The errno carried anywhere in err's tree; 0 when none.
int ErrnoOf(const Error& err);

const Error& ErrNotExist();    // "file does not exist"
const Error& ErrExist();       // "file already exists"
const Error& ErrPermission();  // "permission denied"
const Error& ErrClosed();      // "file already closed"
inline bool IsNotExist(const Error& err) {
  return Is(err, ErrNotExist());
}
inline bool IsExist(const Error& err) {
  return Is(err, ErrExist());
}

// ---- Propagation helpers -----------------------------------------------------

#define QB_CONCAT_INNER_(a, b) a##b
#define QB_CONCAT_(a, b) QB_CONCAT_INNER_(a, b)

// Returns the error of a failed Result from the enclosing function.
#define QB_RETURN_IF_ERROR(expr)                                         \
  do {                                                                   \
    auto qb_result_ = (expr);                                            \
    if (!qb_result_) return ::base::Fail(std::move(qb_result_).error()); \
  } while (0)

#define QB_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)       \
  auto tmp = (expr);                                     \
  if (!tmp) return ::base::Fail(std::move(tmp).error()); \
  decl = std::move(*tmp)

// decl = value of a Result, or return its error: QB_ASSIGN_OR_RETURN(auto db, Open(p));
#define QB_ASSIGN_OR_RETURN(decl, expr) \
  QB_ASSIGN_OR_RETURN_IMPL_(QB_CONCAT_(qb_try_, __LINE__), decl, expr)

// ---- implementation ----------------------------------------------------------

namespace detail {
template <class T>
const T* AsImpl(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& e : err.unwrap()) {
    if (auto* t = AsImpl<T>(e)) return t;
  }
  return nullptr;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  return detail::AsImpl<T>(err);
}

}  // namespace base
