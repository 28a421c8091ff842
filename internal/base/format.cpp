// The formatter follows Go's fmt package closely: the same verbs, flags, padding in
// runes, and the same markers for wrong verbs and missing or extra arguments, because
// the system's French texts and their translations are written for those rules.
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/time.h"
#include "base/unicode.h"

namespace base {

// A null Error becomes a kNil argument that prints as "<nil>". Otherwise the kind is kError, and
// the type name shown in wrong-verb markers comes from the error node.
Arg::Arg(Error v) : kind_(v ? Kind::kError : Kind::kNil), type_(v ? "error" : "<nil>") {
  if (v) type_ = v.node()->type_name().data();
  err_ = std::move(v);
}

Arg Arg::Stringer(std::string text, const char* type_name) {
  Arg a;
  a.kind_ = Kind::kStringer;
  a.type_ = type_name;
  a.s_ = std::move(text);
  return a;
}

Arg Arg::DurationArg(std::chrono::nanoseconds d) {
  // The text is Go's duration form, while i_ keeps the nanosecond count for %d. For 90 s the text
  // is "1m30s" and i_ is 90000000000.
  Arg a = Stringer(FormatDuration(d), "time.Duration");
  a.i_ = d.count();
  a.has_int_ = true;
  return a;
}

// ---- quoting -----------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

// Writes a byte as \x and two lowercase hex digits, e.g. 0x7F becomes "\x7f".
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Control characters below space, and DEL, take the two-digit hex form, e.g. 0x01 becomes
  // "\x01".
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  // Surrogates and runes above the maximum are shown as the escape of U+FFFD.
  if (!ValidRune(r)) r = kRuneError;
  char buf[16];
  if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    // Runes outside the Basic Multilingual Plane take eight hex digits, e.g. U+1F600 becomes
    // "\U0001f600".
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // ASCII bytes skip decoding and go straight to the rune escaper.
    if (c < 0x80) {
      AppendEscapedRune(out, c, quote, ascii_only);
      s.remove_prefix(1);
      continue;
    }
    auto d = DecodeRune(s);
    // A single-byte decoding error is an invalid byte and is shown as that byte in \xNN form. A
    // real U+FFFD in the input decodes to three bytes and is kept as a printable rune.
    if (d.rune == kRuneError && d.size == 1) {
      AppendHexByte(out, c);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

// Decides whether s can be shown between backquotes, where nothing can be escaped. Invalid bytes,
// control characters other than tab, the backquote itself, DEL and the byte order mark are all
// refused.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    s.remove_prefix(d.size);
    // A multi-byte rune decoded correctly, so only U+FEFF among these is refused.
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  return QuoteWith(s, '"', false);
}
std::string QuoteToASCII(std::string_view s) {
  return QuoteWith(s, '"', true);
}
// Invalid runes are replaced with U+FFFD before quoting. The single quote is the quote character
// here, so ' is escaped and " is not.
std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out += '\'';
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  static const Error syntax = New("invalid syntax");
  if (s.size() < 2) return Fail(syntax);
  char q = s.front();
  // The first and last characters must be the same quote, so "`a\"" fails.
  if (q != s.back()) return Fail(syntax);
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    // A backquoted text is raw: it may not contain another backquote, and carriage returns are
    // dropped, so "`a\r\nb`" gives "a\nb".
    if (s.find('`') != std::string_view::npos) return Fail(syntax);
    std::string out;
    for (char c : s) {
      if (c != '\r') out += c;
    }
    return out;
  }
  // Single-quoted rune literals are not accepted; only double quotes and backquotes are.
  if (q != '"') return Fail(syntax);
  std::string out;
  while (!s.empty()) {
    char c = s[0];
    // An unescaped double quote or newline cannot appear inside a double-quoted text.
    if (c == '"' || c == '\n') return Fail(syntax);
    if (c != '\\') {
      // Bytes are copied a rune at a time as they are, so invalid UTF-8 passes through unchanged.
      auto d = DecodeRune(s);
      out.append(s.substr(0, d.size));
      s.remove_prefix(d.size);
      continue;
    }
    // A lone backslash at the end has no escape letter after it.
    if (s.size() < 2) return Fail(syntax);
    char e = s[1];
    s.remove_prefix(2);
    // Reads exactly n hex digits in either case and consumes them only on success, so "4a" gives
    // 0x4A and "4g" fails.
    auto hexval = [&](size_t n) -> Result<uint32_t> {
      if (s.size() < n) return Fail(syntax);
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        char h = s[i];
        int x = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (x < 0) return Fail(syntax);
        v = v * 16 + static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      return v;
    };
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        // \' belongs to rune literals and is invalid inside double quotes.
        return Fail(syntax);
      case 'x': {
        QB_ASSIGN_OR_RETURN(uint32_t v, hexval(2));
        out += static_cast<char>(v);
        break;
      }
      case 'u':
      case 'U': {
        QB_ASSIGN_OR_RETURN(uint32_t v, hexval(e == 'u' ? 4 : 8));
        if (!ValidRune(v)) return Fail(syntax);
        AppendRune(out, v);
        break;
      }
      default:
        // An octal escape has exactly three digits and must fit in a byte: \101 gives 'A' (65),
        // while \400 (256) fails.
        if (e >= '0' && e <= '7') {
          if (s.size() < 2) return Fail(syntax);
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int i = 0; i < 2; ++i) {
            if (s[i] < '0' || s[i] > '7') return Fail(syntax);
            v = v * 8 + static_cast<uint32_t>(s[i] - '0');
          }
          if (v > 255) return Fail(syntax);
          s.remove_prefix(2);
          out += static_cast<char>(v);
          break;
        }
        return Fail(syntax);
    }
  }
  return out;
}

// ---- floats ------------------------------------------------------------------

std::string FormatFloatBits(double v, char fmt, int prec, bool f32);

namespace {

// Shortest decimal digits of |v| and the position of the decimal point:
// v = 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// to_chars in scientific form without a precision gives the shortest digits that read back as the
// same value. For f32 the value is narrowed to float first, so the digits are the float's shortest
// ones. For 1234.5 the text "1.2345e+03" gives d "12345" and dp 4.
Digits ShortestDigits(double v, bool f32) {
  char buf[64];
  auto r = f32 ? std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(v)),
                               std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  // Trailing zeros are trimmed but one digit is always kept, so zero ("0e+00") keeps d "0".
  while (out.d.size() > 1 && out.d.back() == '0')
    out.d.pop_back();
  if (out.d == "0") {
    out.dp = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

std::string FormatE(const Digits& dg, int prec, char e) {
  // prec digits after the point, from shortest digits (no rounding needed: prec is
  // nd-1 at most when called from the shortest path).
  std::string out;
  // The first digit goes before the point, and the next prec digits go after it, with '0' filling
  // in when d runs out. For d "12345", dp 4 and prec 4 the result is "1.2345e+03".
  out += dg.d.empty() ? '0' : dg.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      out += i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0';
    }
  }
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, so 5 prints as "05" and 123 as "123".
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FormatF(const Digits& dg, int prec) {
  std::string out;
  // The integer part is the first dp digits, padded with zeros when d is shorter; for d "1" and dp
  // 4 it is "1000".
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i)
      out += i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      int j = dg.dp + i;
      // Fraction digit i is taken from index dp+i, and indexes outside d give '0'. For d "15", dp
      // -1 and prec 3 the indexes -1, 0, 1 give "0.015".
      out += (j >= 0 && j < static_cast<int>(dg.d.size())) ? dg.d[j] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec) {
  return FormatFloatBits(v, fmt, prec, false);
}

std::string FormatFloatBits(double v, char fmt, int prec, bool f32) {
  // NaN is shown without a sign. Infinities carry an explicit sign, and PrintFloat removes the
  // plus unless asked for it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also catches -0.0, so it prints as "-0".
  std::string sign = std::signbit(v) ? "-" : "";
  // With an explicit precision the C formatter works on the magnitude with a '*' precision, and
  // the sign is put in front afterwards.
  if (prec >= 0) {
    char buf[512];
    char spec[8] = {'%', '.', '*', fmt, 0};
    if (fmt == 'F') spec[3] = 'f';
    std::snprintf(buf, sizeof buf, spec, prec, std::fabs(v));
    // C's exponent has at least two digits, as Go's does.
    return sign + std::string(buf);
  }
  Digits dg = ShortestDigits(v, f32);
  int nd = static_cast<int>(dg.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      // The shortest %e keeps every digit after the first, so 1234.5 gives "1.2345e+03".
      return sign + FormatE(dg, nd - 1, fmt);
    case 'f':
    case 'F':
      // Just enough fraction digits to show every shortest digit: d "12345" with dp 4 gives 1
      // digit, "1234.5", and d "1" with dp 4 gives 0 digits, "1000".
      return sign + FormatF(dg, std::max(nd - dg.dp, 0));
    default: {
      // Shortest %g switches to an exponent below 1e-4 and from 1e6 on, as Go does.
      int exp = dg.d == "0" ? 0 : dg.dp - 1;
      // For example 1e6 has exponent 6 and prints "1e+06", 0.0001 prints "0.0001", and 0.00001
      // prints "1e-05".
      if (exp < -4 || exp >= 6) {
        return sign + FormatE(dg, nd - 1, fmt == 'G' ? 'E' : 'e');
      }
      return sign + FormatF(dg, std::max(nd - dg.dp, 0));
    }
  }
}

// ---- the printer -------------------------------------------------------------

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // A width or precision of -1 means none was given.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

class Printer {
 public:
  Printer(std::span<const Arg> args, bool wrapping) : args_(args), wrapping_(wrapping) {}

  void Run(std::string_view f);
  std::string out;
  // Holds the error arguments of %w directives in format order; it is filled only when wrapping_
  // is set.
  std::vector<Error> wrapped;

 private:
  void Pad(std::string_view s, const Spec& sp);
  void PadNumber(std::string_view sign, std::string_view prefix, std::string digits,
                 const Spec& sp);
  void PrintArg(const Arg& a, Spec sp);
  void BadVerb(const Arg& a, char verb);
  void PrintString(const std::string& s, const Spec& sp);
  void PrintInt(const Arg& a, const Spec& sp);
  void PrintFloat(double v, Spec sp, bool f32);
  void PrintValue(const Arg& a);  // %v of an argument, for markers

  std::span<const Arg> args_;
  bool wrapping_;
};

void Printer::Pad(std::string_view s, const Spec& sp) {
  // Width counts runes, not bytes, so "é" in width 3 gets 2 pad characters. The minus flag pads on
  // the right with spaces; otherwise the padding goes on the left, as zeros when the zero flag is
  // set.
  int n = sp.width - static_cast<int>(RuneCount(s));
  if (n <= 0) {
    out.append(s);
    return;
  }
  if (sp.minus) {
    out.append(s);
    out.append(static_cast<size_t>(n), ' ');
  } else {
    out.append(static_cast<size_t>(n), sp.zero ? '0' : ' ');
    out.append(s);
  }
}

void Printer::PadNumber(std::string_view sign, std::string_view prefix, std::string digits,
                        const Spec& sp) {
  // Precision: minimum digits; zero padding fills the width after sign and prefix.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    // A precision is the minimum number of digits, so %.3d of 7 gives "007".
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  std::string body;
  int len = static_cast<int>(sign.size() + prefix.size() + digits.size());
  // Zero padding goes between the sign or prefix and the digits, so %#08x of 255 gives "0x0000ff".
  // A precision turns zero padding off, as in Go.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > len) {
    body.append(sign).append(prefix);
    body.append(static_cast<size_t>(sp.width - len), '0');
    body.append(digits);
    out.append(body);
    return;
  }
  body.append(sign).append(prefix).append(digits);
  Spec s2 = sp;
  // Zero is cleared so that Pad never puts zeros in front of a sign.
  s2.zero = false;
  Pad(body, s2);
}

// Markers show the argument with a plain %v and no flags, so the directive's width and precision
// do not leak into the marker.
void Printer::PrintValue(const Arg& a) {
  Spec sp;
  sp.verb = 'v';
  PrintArg(a, sp);
}

// Builds Go's wrong-verb marker, e.g. %d of "x" gives "%!d(string=x)".
void Printer::BadVerb(const Arg& a, char verb) {
  out += "%!";
  AppendRune(out, static_cast<unsigned char>(verb));
  out += '(';
  if (a.kind() == Arg::Kind::kNil) {
    out += "<nil>";
  } else if (a.kind() == Arg::Kind::kError) {
    // Go shows the error's structure here, not its Error() text.
    out += a.type_name();
    out += "=&{";
    out += a.error().text();
    out += "}";
  } else {
    out += a.type_name();
    out += '=';
    PrintValue(a);
  }
  out += ')';
}

void Printer::PrintString(const std::string& s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        std::string_view v = s;
        size_t i = 0;
        // The precision cuts the text to that many runes before padding, so %.2s of "héllo" gives
        // "hé".
        for (int n = 0; n < sp.prec && i < v.size(); ++n)
          i += DecodeRune(v.substr(i)).size;
        Pad(v.substr(0, i), sp);
      } else {
        Pad(s, sp);
      }
      return;
    }
    case 'q': {
      std::string_view v = s;
      if (sp.prec >= 0) {
        size_t i = 0;
        for (int n = 0; n < sp.prec && i < v.size(); ++n)
          i += DecodeRune(v.substr(i)).size;
        v = v.substr(0, i);
      }
      // The precision is applied before quoting. With # a backquoted form is used when
      // CanBackquote allows it; otherwise + escapes every non-ASCII rune.
      if (sp.sharp && CanBackquote(v)) {
        Pad("`" + std::string(v) + "`", sp);
      } else {
        Pad(sp.plus ? QuoteToASCII(v) : Quote(v), sp);
      }
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      size_t n = s.size();
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
      std::string h;
      for (size_t i = 0; i < n; ++i) {
        if (sp.space && i > 0) h += ' ';
        // Each byte becomes two hex digits. With the space flag the bytes are separated and each
        // gets the # prefix; without it the prefix appears once: "% #x" of "ab" gives "0x61 0x62".
        if (sp.sharp && (sp.space || i == 0)) h += sp.verb == 'x' ? "0x" : "0X";
        auto c = static_cast<unsigned char>(s[i]);
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      Pad(h, sp);
      return;
    }
    default:
      break;
  }
}

void Printer::PrintInt(const Arg& a, const Spec& sp) {
  bool neg = false;
  uint64_t u;
  if (a.kind() == Arg::Kind::kInt || a.has_int()) {
    int64_t v = a.int_value();
    neg = v < 0;
    // The magnitude is computed in unsigned arithmetic, so the most negative int64 still gives its
    // magnitude without overflow.
    u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    u = a.uint_value();
  }
  char verb = sp.verb;
  if (verb == 'c') {
    // Negative values and values above the largest rune print as U+FFFD.
    char32_t r = (neg || u > kMaxRune) ? kRuneError : static_cast<char32_t>(u);
    Pad(EncodeRune(r), sp);
    return;
  }
  if (verb == 'q') {
    char32_t r = (neg || u > kMaxRune) ? kRuneError : static_cast<char32_t>(u);
    Pad(QuoteRune(r), sp);
    return;
  }
  if (verb == 'U') {
    char buf[32];
    // At least four uppercase hex digits, so 0x41 gives "U+0041", and with # "U+0041 'A'".
    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
    std::string s = buf;
    if (sp.sharp && !neg && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      s += " '";
      AppendRune(s, static_cast<char32_t>(u));
      s += "'";
    }
    Spec s2 = sp;
    s2.zero = false;
    Pad(s, s2);
    return;
  }
  int base = 10;
  std::string prefix;
  bool upper = false;
  switch (verb) {
    case 'b':
      base = 2;
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (sp.sharp) prefix = "0X";
      break;
    default:
      break;
  }
  std::string digits;
  if (u == 0) {
    digits = "0";
  }
  // Digits are produced least significant first and inserted at the front: 10 in base 2 gives
  // "1010".
  while (u > 0) {
    int d = static_cast<int>(u % static_cast<uint64_t>(base));
    digits.insert(digits.begin(),
                  static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10));
    u /= static_cast<uint64_t>(base);
  }
  // An explicit zero precision prints nothing for the value 0, leaving only padding.
  if (sp.prec == 0 && digits == "0") digits.clear();
  // %#o adds no second leading zero when the digits already start with one, so 0 prints "0", not
  // "00".
  if (base == 8 && sp.sharp && verb == 'o' && !digits.empty() && digits[0] == '0') prefix.clear();
  // A minus sign wins over the + flag, and the + flag wins over the space flag.
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  PadNumber(sign, prefix, digits, sp);
}

void Printer::PrintFloat(double v, Spec sp, bool f32) {
  char verb = sp.verb;
  char fmt;
  int prec = sp.prec;
  switch (verb) {
    case 'v':
      fmt = 'g';
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      fmt = verb;
      break;
    default:
      fmt = 'g';
      break;
  }
  // %e and %f default to 6 digits after the point; %g and %v keep -1, which asks for the shortest
  // form.
  if (prec < 0 && (fmt == 'e' || fmt == 'E' || fmt == 'f' || fmt == 'F')) prec = 6;
  std::string s = FormatFloatBits(v, fmt, prec, f32);
  if (sp.sharp && fmt != 'e' && s.find('.') == std::string::npos &&
      s.find('e') == std::string::npos && std::isfinite(v)) {
    // With #, a point is added when the text has none, so %#.0f of 3 gives "3.".
    s += '.';
  }
  std::string sign;
  // The sign is split off so that PadNumber puts zero padding after it: %08.2f of -1.5 gives
  // "-0001.50".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    sign = s.substr(0, 1);
    s.erase(0, 1);
  }
  if (std::isinf(v)) {
    // Infinities keep their plus only under the + flag; otherwise a space or nothing is used. Zero
    // padding is turned off for infinities and NaN.
    if (sign == "+" && !sp.plus) sign = sp.space ? " " : "";
    Spec s2 = sp;
    s2.zero = false;
    Pad(sign + s, s2);
    return;
  }
  if (std::isnan(v)) {
    Spec s2 = sp;
    s2.zero = false;
    Pad(sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN", s2);
    return;
  }
  if (sign.empty()) sign = sp.plus ? "+" : sp.space ? " " : "";
  Spec s2 = sp;
  // The precision has already been applied to the digits; clearing it keeps PadNumber from reading
  // it as a minimum digit count and leaves zero padding in effect.
  s2.prec = -1;
  PadNumber(sign, "", s, s2);
}

void Printer::PrintArg(const Arg& a, Spec sp) {
  char verb = sp.verb;
  switch (a.kind()) {
    case Arg::Kind::kNil:
      if (verb == 'v') {
        Pad("<nil>", sp);
      } else {
        BadVerb(a, verb);
      }
      return;
    case Arg::Kind::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(a.uint_value() ? "true" : "false", sp);
      } else {
        BadVerb(a, verb);
      }
      return;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      switch (verb) {
        case 'v':
          // %v of an integer prints as %d.
          sp.verb = 'd';
          PrintInt(a, sp);
          return;
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
        case 'c':
        case 'q':
        case 'U':
          PrintInt(a, sp);
          return;
        default:
          BadVerb(a, verb);
          return;
      }
    case Arg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          // The float32 case is found from the type name: character 5 is '3' in "float32" and '6'
          // in "float64".
          PrintFloat(a.float_value(), sp, a.type_name()[5] == '3');
          return;
        default:
          BadVerb(a, verb);
          return;
      }
    case Arg::Kind::kString:
    case Arg::Kind::kStringer:
      // A duration shown with an integer verb prints its nanosecond count instead of its text.
      if (a.has_int() &&
          (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b')) {
        PrintInt(a, sp);
        return;
      }
      switch (verb) {
        case 'v':
        case 's':
        case 'q':
        case 'x':
        case 'X':
          PrintString(a.string_value(), sp);
          return;
        default:
          BadVerb(a, verb);
          return;
      }
    case Arg::Kind::kError:
      switch (verb) {
        case 'v':
        case 's':
        case 'q':
        case 'x':
        case 'X':
          // Errors are printed through their text with the string verbs.
          PrintString(a.error().text(), sp);
          return;
        default:
          BadVerb(a, verb);
          return;
      }
  }
}

// Reads a decimal number at f[i]; returns -1 when there is none.
int ParseNum(std::string_view f, size_t& i) {
  if (i >= f.size() || f[i] < '0' || f[i] > '9') return -1;
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (n > 1000000) return -1;  // Go: too large a number is a bad width
    n = n * 10 + (f[i] - '0');
    ++i;
  }
  return n;
}

void Printer::Run(std::string_view f) {
  size_t argn = 0;
  bool reordered = false;
  size_t i = 0;
  const size_t end = f.size();
  // Literal text up to each '%' is copied. Then come flags, an optional [n] index, the width, the
  // precision with an optional index, another optional index and finally the verb. argn is the
  // next argument to use.
  while (i < end) {
    size_t lasti = i;
    while (i < end && f[i] != '%')
      ++i;
    if (i > lasti) out.append(f.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    Spec sp;
    // flags
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else if (c == '+')
        sp.plus = true;
      else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == ' ')
        sp.space = true;
      else
        break;
    }
    bool good_index = true;
    // argument index for the width
    auto argIndex = [&]() {
      // f[i] == '['
      size_t j = i + 1;
      size_t k = j;
      while (k < end && f[k] != ']')
        ++k;
      // Without a closing ']' the rest of the format is consumed, so this directive ends with the
      // NOVERB marker.
      if (k >= end) {
        good_index = false;
        i = end;  // Go: a missing ']' consumes the rest? It reports BADINDEX.
        return;
      }
      std::string_view num = f.substr(j, k - j);
      int n = 0;
      bool ok = !num.empty();
      for (char c : num) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + (c - '0');
        if (n > 1000000) {
          ok = false;
          break;
        }
      }
      i = k + 1;
      reordered = true;
      // An index of zero, one past the last argument, or one that is not a number marks the
      // directive bad, e.g. "%[3]d" with two arguments.
      if (!ok || n < 1 || static_cast<size_t>(n) > args_.size()) {
        good_index = false;
        return;
      }
      argn = static_cast<size_t>(n - 1);
    };
    if (i < end && f[i] == '[') argIndex();
    // width
    if (i < end && f[i] == '*') {
      ++i;
      // '*' takes the width from the next argument, which must be an integer. A negative width
      // means left-justify, so -5 gives the minus flag and width 5. A non-integer argument is
      // still consumed, and BADWIDTH is written.
      if (argn < args_.size() &&
          (args_[argn].kind() == Arg::Kind::kInt || args_[argn].kind() == Arg::Kind::kUint)) {
        int64_t w = args_[argn].kind() == Arg::Kind::kInt
                        ? args_[argn].int_value()
                        : static_cast<int64_t>(args_[argn].uint_value());
        ++argn;
        if (w < 0) {
          sp.minus = true;
          sp.zero = false;
          w = -w;
        }
        if (w > 1000000) {
          out += "%!(BADWIDTH)";
          w = -1;
        }
        sp.width = static_cast<int>(w);
      } else {
        if (argn < args_.size()) ++argn;
        out += "%!(BADWIDTH)";
      }
    } else {
      int w = ParseNum(f, i);
      if (w >= 0) sp.width = w;
    }
    // precision
    if (i < end && f[i] == '.') {
      ++i;
      if (i < end && f[i] == '[') argIndex();
      if (i < end && f[i] == '*') {
        ++i;
        if (argn < args_.size() &&
            (args_[argn].kind() == Arg::Kind::kInt || args_[argn].kind() == Arg::Kind::kUint)) {
          int64_t p = args_[argn].kind() == Arg::Kind::kInt
                          ? args_[argn].int_value()
                          : static_cast<int64_t>(args_[argn].uint_value());
          ++argn;
          // A negative precision argument gives no precision plus BADPREC; values above 1000000
          // are capped.
          sp.prec = p < 0 ? -1 : static_cast<int>(p > 1000000 ? 1000000 : p);
          if (p < 0) out += "%!(BADPREC)";
        } else {
          if (argn < args_.size()) ++argn;
          out += "%!(BADPREC)";
        }
      } else {
        int p = ParseNum(f, i);
        // A '.' with no digits means precision 0, so "%.f" of 2.7 prints "3".
        sp.prec = p < 0 ? 0 : p;
      }
    }
    if (i < end && f[i] == '[') argIndex();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole rune so that a non-ASCII verb is consumed entirely.
    auto d = DecodeRune(f.substr(i));
    char32_t verb = d.rune;
    i += d.size;
    // "%%" uses no argument, even with flags or an index in front.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A bad index is reported before a missing argument and uses no argument.
    if (!good_index) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argn >= args_.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args_[argn++];
    // This marker shows an error's type and %v text, unlike BadVerb, which shows "&{text}".
    if (verb > 0x7F) {
      // Go reports a non-ASCII verb as a bad verb for the argument.
      out += "%!";
      AppendRune(out, verb);
      out += '(';
      if (a.kind() == Arg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += a.type_name();
        out += '=';
        PrintValue(a);
      }
      out += ')';
      continue;
    }
    sp.verb = static_cast<char>(verb);
    if (sp.verb == 'w') {
      // %w is accepted only when wrapping and only for an error argument: the error is recorded
      // and printed as %v. Sprintf therefore shows %w as a wrong verb.
      if (wrapping_ && a.is_error()) {
        wrapped.push_back(a.error());
        sp.verb = 'v';
        PrintArg(a, sp);
      } else {
        BadVerb(a, 'w');
      }
      continue;
    }
    PrintArg(a, sp);
  }
  // Unused arguments are listed only when no explicit index was used: Sprintf("%d", 1, "a") gives
  // "1%!(EXTRA string=a)".
  if (!reordered && argn < args_.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argn; k < args_.size(); ++k) {
      if (k > argn) out += ", ";
      const Arg& a = args_[k];
      if (a.kind() == Arg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += a.type_name();
        out += '=';
        PrintValue(a);
      }
    }
    out += ')';
  }
}

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string t, std::vector<Error> w) : text_(std::move(t)), wrapped_(std::move(w)) {}
  std::string text() const override { return text_; }
  std::vector<Error> unwrap() const override { return wrapped_; }
  // The type name follows the number of wrapped errors: none, one, or several map to Go's three
  // error types, and that name is what wrong-verb markers show.
  std::string_view type_name() const override {
    return wrapped_.size() > 1 ? "*fmt.wrapErrors"
           : wrapped_.empty()  ? "*errors.errorString"
                               : "*fmt.wrapError";
  }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  Printer p(args, false);
  p.Run(format);
  return std::move(p.out);
}

Formatted FormatWrapping(std::string_view format, std::span<const Arg> args) {
  Printer p(args, true);
  p.Run(format);
  return {std::move(p.out), std::move(p.wrapped)};
}

Error Errorf(std::string_view format, std::span<const Arg> args) {
  Formatted f = FormatWrapping(format, args);
  // The text is the formatted text, and unwrap returns the %w errors in format order.
  return Error(std::make_shared<WrapError>(std::move(f.text), std::move(f.wrapped)));
}

}  // namespace base
