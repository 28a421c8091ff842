// Printf-style formatting with Go's fmt rules, used for every French format text.
//
// Verbs: %v %s %q %d %c %x %X %o %O %b %U %t %e %E %f %F %g %G %w %%, with the flags
// "+-# 0", a width and precision counted in runes (numbers, or "*" from an argument),
// and explicit argument indexes ("%[2]s"). Mistakes print Go's markers:
// "%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)", "%!(BADINDEX)", "%!(NOVERB)".
// Output never depends on the C locale.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// A value of the kind a format verb can show. Copies its text, so it may outlive
// whatever it was made from (a Msg keeps its arguments until it is rendered).
class Arg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kStringer };

  Arg() : kind_(Kind::kNil), type_("<nil>") {}
  Arg(std::nullptr_t) : Arg() {}                                                         // NOLINT
  Arg(bool v) : kind_(Kind::kBool), type_("bool"), u_(v) {}                              // NOLINT
  Arg(char v) : kind_(Kind::kInt), type_("int32"), i_(static_cast<unsigned char>(v)) {}  // NOLINT
  Arg(char32_t v) : kind_(Kind::kInt), type_("int32"), i_(static_cast<int64_t>(v)) {}    // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Arg(T v)
      : kind_(Kind::kInt), type_(sizeof(T) == 8 ? "int64" : "int"), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char32_t>) Arg(T v)
      : kind_(Kind::kUint), type_(sizeof(T) == 8 ? "uint64" : "uint"), u_(v) {}      // NOLINT
  Arg(double v) : kind_(Kind::kFloat), type_("float64"), f_(v) {}                    // NOLINT
  Arg(float v) : kind_(Kind::kFloat), type_("float32"), f_(v) {}                     // NOLINT
  Arg(std::string_view v) : kind_(Kind::kString), type_("string"), s_(v) {}          // NOLINT
  Arg(const std::string& v) : kind_(Kind::kString), type_("string"), s_(v) {}        // NOLINT
  Arg(std::string&& v) : kind_(Kind::kString), type_("string"), s_(std::move(v)) {}  // NOLINT
  Arg(const char* v) : kind_(Kind::kString), type_("string"), s_(v ? v : "") {}      // NOLINT
  Arg(Error v);  // NOLINT: a null error prints as "<nil>"
  // A value with a String() method (Go's Stringer): %v, %s and %q show that text.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Arg(const T& v) : kind_(Kind::kStringer), type_("stringer"), s_(v.String()) {}  // NOLINT
  // A duration prints as Go's time.Duration ("1m30s"); %d gives nanoseconds.
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : Arg(DurationArg(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  // A value shown by its text, with a type name for the wrong-verb marker.
  static Arg Stringer(std::string text, const char* type_name = "stringer");

  Kind kind() const { return kind_; }
  const char* type_name() const { return type_; }
  bool is_error() const { return kind_ == Kind::kError; }
  const Error& error() const { return err_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const std::string& string_value() const { return s_; }
  bool has_int() const { return has_int_; }

 private:
  static Arg DurationArg(std::chrono::nanoseconds d);

  Kind kind_;
  const char* type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  Error err_;
  bool has_int_ = false;  // a stringer that %d may show as i_ (durations)
};

// fmt.Sprintf. "%w" is a wrong verb here (use Errorf to wrap).
std::string Sprintf(std::string_view format, std::span<const Arg> args);
template <class... A>
std::string Sprintf(std::string_view format, const A&... args);

// fmt.Errorf: an error whose text is the formatted text and which wraps every error
// argument of a "%w" verb, in order (so "%w: %w" wraps two causes).
Error Errorf(std::string_view format, std::span<const Arg> args);
template <class... A>
Error Errorf(std::string_view format, const A&... args);

// Formats with "%w" accepted as "%v" for error arguments, collecting those errors.
struct Formatted {
  std::string text;
  std::vector<Error> wrapped;
};
Formatted FormatWrapping(std::string_view format, std::span<const Arg> args);

// strconv.Quote: s in double quotes with Go's escapes; printable runes (IsPrint) kept,
// invalid bytes as \xNN, other runes as \a..\v, \xNN, \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: like Quote with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune: 'x'.
std::string QuoteRune(char32_t r);
// strconv.Unquote for double-quoted and back-quoted texts.
Result<std::string> Unquote(std::string_view s);

// strconv.FormatFloat(v, fmt, prec, 64) with fmt one of 'e', 'E', 'f', 'g', 'G'
// and prec -1 for the shortest text that reads back as v.
std::string FormatFloat(double v, char fmt, int prec);

// ---- implementation ----------------------------------------------------------

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(format, std::span<const Arg>{});
  } else {
    const Arg list[] = {Arg(args)...};
    return Sprintf(format, std::span<const Arg>(list));
  }
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Errorf(format, std::span<const Arg>{});
  } else {
    const Arg list[] = {Arg(args)...};
    return Errorf(format, std::span<const Arg>(list));
  }
}

}  // namespace base
