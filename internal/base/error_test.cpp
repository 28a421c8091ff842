/*
 * Tests for the error values: identity matching through %w wrapping and Join, finding a typed node
 * with As, the empty error, errno-carrying path and link errors with their kind checks, and the
 * QB_ macros that hand a Result's failure up to the caller. Matching goes by object identity, not
 * text, so a sentinel has to be one shared object and the wording is checked on its own.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace base {
namespace {

const Error& ErrSentinel() {
  // A function-local static gives one object for the whole process; Is compares identity, so every
  // call must hand back this same instance rather than a new error with equal text.
  static const Error e = New("pkg: sentinel");
  return e;
}

// A node type of its own, so As<CodedError> has something to find by type deep inside a wrapped
// chain; code lets the test check that the right node was found.
class CodedError final : public ErrorNode {
 public:
  explicit CodedError(int c) : code(c) {}
  std::string text() const override { return "coded " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, IdentityThroughWrapping) {
  Error wrapped = Errorf("ctx: %w", ErrSentinel());
  Error twice = Errorf("outer %s: %w", "x", wrapped);
  EXPECT_TRUE(Is(twice, ErrSentinel()));
  EXPECT_EQ(twice.text(), "outer x: ctx: pkg: sentinel");
  // Same text, other identity.
  EXPECT_FALSE(Is(twice, New("pkg: sentinel")));
  // %v shows the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("ctx: %v", ErrSentinel()), ErrSentinel()));
}

TEST(ErrorTest, TwoCauseWrapIsSearchedDepthFirst) {
  const Error other = New("other");
  // Both %w operands become causes, and Is has to reach a target under either the first or the
  // second one.
  Error e = Errorf("%w: %w", Errorf("a: %w", other), Errorf("b: %w", ErrSentinel()));
  EXPECT_TRUE(Is(e, other));
  EXPECT_TRUE(Is(e, ErrSentinel()));
  // Null entries are dropped: with one real error the join still matches through it, and with only
  // nulls the result equals the empty Error.
  Error joined = Join({nullptr, e, nullptr});
  EXPECT_TRUE(Is(joined, ErrSentinel()));
  EXPECT_EQ(Join({nullptr, nullptr}), Error());
}

TEST(ErrorTest, AsFindsTypedNode) {
  Error coded(std::make_shared<CodedError>(7));
  Error e = Errorf("x: %w: %w", New("first"), Errorf("y: %w", coded));
  const CodedError* c = As<CodedError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodedError>(New("plain")), nullptr);
}

TEST(ErrorTest, NilHandling) {
  EXPECT_TRUE(Is(nullptr, nullptr));
  EXPECT_FALSE(Is(ErrSentinel(), nullptr));
  EXPECT_FALSE(Is(nullptr, ErrSentinel()));
  EXPECT_EQ(Error().text(), "<nil>");
  // A failure can never carry a null error.
  Result<int> r = Fail(nullptr);
  ASSERT_FALSE(r.has_value());
  // Fail turns a null into a real error, so a failed Result always converts to true through
  // error().
  EXPECT_TRUE(static_cast<bool>(r.error()));
}

TEST(ErrorTest, OSErrorsMatchKinds) {
  Error e = PathError("open", "/nope", ENOENT);
  EXPECT_EQ(e.text(), "open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_TRUE(IsNotExist(Errorf("loading: %w", e)));
  EXPECT_FALSE(IsExist(e));
  EXPECT_EQ(ErrnoOf(Errorf("w: %w", e)), ENOENT);
  EXPECT_TRUE(IsExist(LinkError("rename", "/a", "/b", EEXIST)));
  EXPECT_EQ(LinkError("rename", "/a", "/b", EXDEV).text(),
            "rename /a /b: invalid cross-device link");
  EXPECT_TRUE(Is(Errno(EACCES), ErrPermission()));
  EXPECT_EQ(ErrnoOf(New("x")), 0);
}

// Socket failures read as what happened on every system (the Windows C library has
// no words for them: Winsock's are taken), and a system's own wording keeps the errno.
TEST(ErrorTest, SocketErrnosAreWorded) {
  for (int code : {EADDRINUSE, EADDRNOTAVAIL, ECONNRESET, ECONNREFUSED, ECONNABORTED, ETIMEDOUT,
                   ENETUNREACH}) {
    std::string text = Errno(code).text();
    EXPECT_FALSE(text.empty()) << code;
    // Searching for "nknown error" catches both "Unknown error" and "unknown error" fallback
    // wordings.
    EXPECT_EQ(text.find("nknown error"), std::string::npos) << code << ": " << text;
  }
  Error worded = Errno(EADDRINUSE, "Only one usage of each socket address is permitted");
  // The given wording becomes the text with its first letter lowered, while ErrnoOf still finds
  // EADDRINUSE under the wrapping.
  EXPECT_EQ(Errorf("listen: %w", worded).text(),
            "listen: only one usage of each socket address is permitted");
  EXPECT_EQ(ErrnoOf(Errorf("listen: %w", worded)), EADDRINUSE);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd %d", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  // Each macro returns the failure to the caller at once: Quarter(6) stops at Half(3) with "odd
  // 3", while Quarter(8) goes 8, 4, 2.
  QB_ASSIGN_OR_RETURN(int h, Half(v));
  QB_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}
Result<void> CheckQuarter(int v) {
  QB_RETURN_IF_ERROR(Quarter(v));
  return {};
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().text(), "odd 3");
  EXPECT_TRUE(CheckQuarter(4).has_value());
  EXPECT_FALSE(CheckQuarter(5).has_value());
}

}  // namespace
}  // namespace base
