/*
 * Implements the error handles: concrete node kinds for plain text, joined lists, errno values and
 * path-prefixed errno values, and the helpers that build and search them. Is and As test a node
 * and then its unwrapped causes depth-first. ErrnoError's is override lets a raw errno match the
 * file sentinels, so a PathError for ENOENT satisfies IsNotExist through its wrapped Errno.
 * Sentinels are function-local statics, each with a single identity in the process.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "base/win.h"
#endif

namespace base {

// Defaults for leaf nodes: no causes and no match beyond identity, which Is checks itself.
std::vector<Error> ErrorNode::unwrap() const {
  return {};
}
bool ErrorNode::is(const Error&) const {
  return false;
}

// A null handle reads as "<nil>" and unwraps to nothing, so callers need not test it first.
std::string Error::text() const {
  return node_ ? node_->text() : std::string("<nil>");
}
std::vector<Error> Error::unwrap() const {
  return node_ ? node_->unwrap() : std::vector<Error>{};
}

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].text();
    }
    return out;
  }
  std::vector<Error> unwrap() const override { return errs_; }
  std::string_view type_name() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errs_;
};

std::string LowerFirst(std::string s) {
  // Only an ASCII capital is lowered: "No such file" becomes "no such file", while any other first
  // character is left as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(int code) {
  char buf[256];
#ifdef _WIN32
  // The C library knows nothing of the socket errnos: they take Winsock's wording.
  if (std::string w = WinErrnoText(code); !w.empty()) return LowerFirst(std::move(w));
  const char* msg = strerror_s(buf, sizeof buf, code) == 0 ? buf : nullptr;
#else
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(code, buf, sizeof buf);
#endif
  // A null message becomes "unknown error"; either way the first letter is lowered.
  return LowerFirst(msg ? msg : "unknown error");
}

class ErrnoError final : public ErrorNode {
 public:
  explicit ErrnoError(int code, std::string text = {}) : code_(code), text_(std::move(text)) {}
  // A text given at construction replaces the system wording but leaves the code, the matching and
  // ErrnoOf unchanged.
  std::string text() const override { return text_.empty() ? ErrnoText(code_) : text_; }
  // ENOENT matches ErrNotExist, EEXIST or ENOTEMPTY match ErrExist, EACCES or EPERM match
  // ErrPermission; every other code matches no sentinel.
  bool is(const Error& target) const override {
    if (target == ErrNotExist()) return code_ == ENOENT;
    if (target == ErrExist()) return code_ == EEXIST || code_ == ENOTEMPTY;
    if (target == ErrPermission()) return code_ == EACCES || code_ == EPERM;
    return false;
  }
  std::string_view type_name() const override { return "syscall.Errno"; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

class PathErrorNode final : public ErrorNode {
 public:
  PathErrorNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  // The prefix already ends in ": ", so "open /x: " plus the cause's text gives the full message.
  std::string text() const override { return text_ + cause_.text(); }
  std::vector<Error> unwrap() const override { return {cause_}; }
  std::string_view type_name() const override { return "*fs.PathError"; }

 private:
  std::string text_;  // "op path: "
  Error cause_;
};

}  // namespace

std::unexpected<Error> Fail(Error err) {
  if (!err) err = New("erreur interne : échec sans erreur");
  return std::unexpected<Error>(std::move(err));
}

Error New(std::string_view text) {
  return Error(std::make_shared<TextError>(std::string(text)));
}

// Order matters: a null target matches only a null err, then identity is tried, then the node's
// own is override, then each cause recursively, stopping at the first match.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  if (err == target) return true;
  if (err.node()->is(target)) return true;
  for (const Error& e : err.unwrap()) {
    if (Is(e, target)) return true;
  }
  return false;
}

// Null entries are dropped; even one survivor is wrapped in a new node, so the result never equals
// any input by identity, though Is still finds each input through unwrap.
Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return nullptr;
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

Error Errno(int code) {
  return Error(std::make_shared<ErrnoError>(code));
}

Error Errno(int code, std::string text) {
  return Error(std::make_shared<ErrnoError>(code, LowerFirst(std::move(text))));
}

// The op and path form the text prefix and the errno stays a separate cause, so ErrnoOf and
// IsNotExist reach it through unwrap.
Error PathError(std::string_view op, std::string_view path, int code) {
  std::string t;
  t.append(op).append(" ").append(path).append(": ");
  return Error(std::make_shared<PathErrorNode>(std::move(t), Errno(code)));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code) {
  std::string t;
  t.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  return Error(std::make_shared<PathErrorNode>(std::move(t), Errno(code)));
}

// As returns the first ErrnoError depth-first, so for a Join of several errno errors the earliest
// one's code is returned.
int ErrnoOf(const Error& err) {
  if (auto* e = As<ErrnoError>(err)) return e->code();
  return 0;
}

const Error& ErrNotExist() {
  static const Error e = New("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error e = New("file already exists");
  return e;
}
const Error& ErrPermission() {
  static const Error e = New("permission denied");
  return e;
}
const Error& ErrClosed() {
  static const Error e = New("file already closed");
  return e;
}

}  // namespace base
