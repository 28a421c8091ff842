/*
 * Parses command-line arguments the way Go's flag package does. Each definition method creates a
 * Flag owned by formal_, a map sorted by name, and returns a pointer into that Flag's variant,
 * which parsing later overwrites in place. Parse copies the arguments into args_ and calls
 * ParseOne until it reports no more flags or fails. Each call consumes one flag, and sometimes its
 * value, from the front and records the name in actual_. Every parse error goes through Failf,
 * which writes the message and then the usage to Output() before returning. The number parsers
 * follow strconv's base-0 rules for prefixes and underscores, and they also keep the value strconv
 * returns when a conversion fails.
 */
#include "flags/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "base/format.h"
#include "base/strings.h"

namespace flags {

namespace {
// These values index the zero[] table in PrintDefaults and select the branch in Flag::Set, so
// their order must match that table.
enum Kind { kString, kBool, kInt, kUint, kFloat, kDuration };

// Callers compare a returned pointer against RangeError() to tell overflow from a syntax error.
const char* ParseError() {
  return "parse error";
}
const char* RangeError() {
  return "value out of range";
}

// ASCII-only and independent of the locale, so the prefix and hex-digit checks behave the same
// everywhere.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// strconv's rule for digit separators in base-0 numbers: each underscore sits between
// digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw records the class of the previous character: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. "1__0" fails at the second underscore, "_1" fails because
  // saw is still '^', and "0x_1" passes because the prefix counts as a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails, as in "1_.". Other stray characters are left
    // for the caller's own digit checks to reject.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64): returns nullptr or the error text; `out` receives what
// strconv returns even on failure (0, or the maximum on overflow), which is what Go's
// flag values keep.
const char* ParseUintBase0(std::string_view s0, uint64_t& out) {
  out = 0;
  if (s0.empty()) return ParseError();
  std::string_view s = s0;
  int base = 10;
  // A leading 0 chooses the base. "0b", "0o" and "0x" need at least one more character; otherwise
  // the lone 0 means octal, so "010" gives 8. "0" leaves no digits and gives 0, while "0x" alone
  // is read as octal "x" and fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    // Letters map to 10..35, so any digit outside the base, such as '9' in octal or 'g' in hex, is
    // rejected by the d >= base check below.
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (Lower(c) >= 'a' && Lower(c) <= 'z')
      d = Lower(c) - 'a' + 10;
    else
      return ParseError();
    if (d >= base) return ParseError();
    // Tests whether v*base+d would pass UINT64_MAX before computing it. On overflow the maximum is
    // stored and the range error returns at once, without looking at the remaining characters.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      out = UINT64_MAX;
      return RangeError();
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Underscores are skipped while accumulating and only validated here against the full text,
  // prefix included. So "1_000" gives 1000, but "_1" fails and leaves out at 0 because out is
  // assigned only after this check.
  if (underscores && !UnderscoreOK(s0)) return ParseError();
  out = v;
  return nullptr;
}

// The sign is stripped and the magnitude comes from ParseUintBase0. A range error on the magnitude
// still falls through, so the result can be clamped according to the sign.
const char* ParseIntBase0(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return ParseError();
  std::string_view orig = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  const char* e = ParseUintBase0(s, u);
  if (e && e != RangeError()) return e;
  if (e == nullptr && s.find('_') != std::string_view::npos && !UnderscoreOK(orig))
    return ParseError();
  // cutoff is 2^63. Positive magnitudes must stay below it, and negative ones may equal it. So
  // "-9223372036854775808" gives INT64_MIN, and "9223372036854775808" clamps to INT64_MAX with a
  // range error.
  const uint64_t cutoff = static_cast<uint64_t>(INT64_MAX) + 1;
  if (e || (!neg && u >= cutoff) || (neg && u > cutoff)) {
    out = neg ? INT64_MIN : INT64_MAX;
    return RangeError();
  }
  // 0 - u wraps in unsigned arithmetic, so converting the result gives the negative value,
  // including INT64_MIN when u is 2^63.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return nullptr;
}

// Only these exact spellings are accepted, so "yes" fails. On failure out is left untouched, and a
// bool flag keeps its earlier value.
const char* ParseBool(std::string_view s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      out = true;
      return nullptr;
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return nullptr;
    }
  }
  return ParseError();
}

const char* ParseFloat(std::string_view s, double& out) {
  out = 0;
  std::string str(s);
  // Leading whitespace is rejected here because strtod would otherwise skip it silently.
  if (str.empty() || std::isspace(static_cast<unsigned char>(str[0]))) return ParseError();
  // Go accepts "inf", "infinity", "nan" in any case and underscores in numbers with a
  // base prefix; strtod's hexadecimal floats need a 'p' exponent in Go.
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(str.c_str(), &end);
  // The whole string must be consumed. "x" converts nothing, so it fails with out still 0, and Set
  // stores that 0 into the flag.
  if (end != str.c_str() + str.size()) return ParseError();
  // Only overflow to infinity counts as out of range; an underflowing result that still sets
  // ERANGE is accepted as strtod returned it.
  if (errno == ERANGE && std::isinf(v)) return RangeError();
  out = v;
  return nullptr;
}
}  // namespace

// Every call returns a reference to the same static error, so callers can recognize help requests
// with base::Is.
const base::Error& ErrHelp() {
  static const base::Error e = base::New("flag: help requested");
  return e;
}

// value holds the alternative that matches kind from definition onward. def_text is the default as
// printed by PrintDefaults and compared against zero[].
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_text;
  int kind;
  std::variant<std::string, bool, int64_t, uint64_t, double, base::Duration> value;

  // Returns nullptr on success or the error text. A string flag accepts any text, including an
  // empty one.
  const char* Set(std::string_view s) {
    switch (kind) {
      case kString:
        value = std::string(s);
        return nullptr;
      case kBool: {
        bool b;
        if (const char* e = ParseBool(s, b)) return e;
        value = b;
        return nullptr;
      }
      // Numbers keep what the conversion gave even when it failed, as Go's do.
      case kInt: {
        int64_t v;
        const char* e = ParseIntBase0(s, v);
        value = v;
        return e;
      }
      case kUint: {
        uint64_t v;
        const char* e = ParseUintBase0(s, v);
        value = v;
        return e;
      }
      case kFloat: {
        double v;
        const char* e = ParseFloat(s, v);
        value = v;
        return e;
      }
      // For durations a failed parse leaves the previous value in place, unlike the numeric kinds
      // above.
      default: {
        auto d = base::ParseDuration(s);
        if (!d) return ParseError();
        value = *d;
        return nullptr;
      }
    }
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// name is copied rather than moved because it is used again below as the map key.
FlagSet::Flag& FlagSet::Define(std::string name, std::string usage, std::string def_text,
                               int kind) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->def_text = std::move(def_text);
  f->kind = kind;
  auto& slot = formal_[name];
  slot = std::move(f);  // a redefinition replaces (Go panics; callers never do it)
  return *slot;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto& f = Define(std::move(name), std::move(usage), def, kString);
  f.value = std::move(def);
  return &std::get<std::string>(f.value);
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto& f = Define(std::move(name), std::move(usage), def ? "true" : "false", kBool);
  f.value = def;
  return &std::get<bool>(f.value);
}
int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto& f = Define(std::move(name), std::move(usage), std::to_string(def), kInt);
  f.value = def;
  return &std::get<int64_t>(f.value);
}
uint64_t* FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  auto& f = Define(std::move(name), std::move(usage), std::to_string(def), kUint);
  f.value = def;
  return &std::get<uint64_t>(f.value);
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  // The default text is formatted when the flag is defined, so a default of 2.5 later prints as
  // "(default 2.5)".
  auto& f = Define(std::move(name), std::move(usage), base::FormatFloat(def, 'g', -1), kFloat);
  f.value = def;
  return &std::get<double>(f.value);
}
base::Duration* FlagSet::Duration(std::string name, base::Duration def, std::string usage) {
  auto& f = Define(std::move(name), std::move(usage), base::FormatDuration(def), kDuration);
  f.value = def;
  return &std::get<base::Duration>(f.value);
}

// The value behind a pointer never moves: std::variant storage lives inside the Flag,
// which lives in a unique_ptr. Set() assigns the same alternative, so pointers stay valid.

base::Writer& FlagSet::Output() const {
  // Without SetOutput, messages and usage go to standard error.
  return out_ ? *out_ : base::Stderr();
}

// A custom usage printer replaces both the header and the defaults list; it is responsible for
// printing them itself.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    (void)Output().Write("Usage:\n");
  } else {
    (void)Output().Write("Usage of " + name_ + ":\n");
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  // formal_ is an ordered map, so flags always print sorted by name.
  for (const auto& [name, f] : formal_) {
    std::string b = "  -" + name;
    // A back-quoted word in the usage names the value.
    std::string usage = f->usage;
    std::string vname;
    // Only the first back-quoted pair counts, and its quotes are removed from the printed usage.
    // "folder `DIR`" prints as "-state-dir DIR" with usage "folder DIR".
    size_t i = usage.find('`');
    size_t j = i == std::string::npos ? std::string::npos : usage.find('`', i + 1);
    if (j != std::string::npos) {
      vname = usage.substr(i + 1, j - i - 1);
      usage = usage.substr(0, i) + vname + usage.substr(j + 1);
    } else {
      // A bool flag gets no type word, so it shows as a bare "-force".
      switch (f->kind) {
        case kBool:
          vname = "";
          break;
        case kDuration:
          vname = "duration";
          break;
        case kFloat:
          vname = "float";
          break;
        case kInt:
          vname = "int";
          break;
        case kString:
          vname = "string";
          break;
        case kUint:
          vname = "uint";
          break;
      }
    }
    if (!vname.empty()) b += " " + vname;
    // A line of at most four characters can only be a one-letter bool such as "  -v", and its
    // usage follows on the same line after a tab. Every other flag puts its usage on the next
    // line, indented.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    // Each later line of a multi-line usage gets the same indent, for example "unsigned\n
    // \tsecond line".
    b += base::ReplaceAll(usage, "\n", "\n    \t");
    static const char* zero[] = {"", "false", "0", "0", "0", "0s"};
    // Defaults equal to the kind's zero text are omitted. So -n with default 0 prints nothing,
    // while -profile prints (default "main") with the string quoted.
    if (f->def_text != zero[f->kind]) {
      if (f->kind == kString) {
        b += " (default " + base::Quote(f->def_text) + ")";
      } else {
        b += " (default " + f->def_text + ")";
      }
    }
    b += "\n";
    (void)Output().Write(b);
  }
}

// The message is written first and the usage after it. The returned error carries only the
// message.
base::Error FlagSet::Failf(std::string msg) {
  base::Error err = base::New(msg);
  (void)Output().Write(msg + "\n");
  Usage();
  return err;
}

bool FlagSet::IsSet(std::string_view name) const {
  return actual_.find(name) != actual_.end();
}

base::Result<bool> FlagSet::ParseOne() {
  // false means flag parsing is over and args_ holds the positional arguments; true means one flag
  // was consumed.
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any argument not starting with '-' ends the flags and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    // "--" is removed from the arguments and ends the flags, so the arguments after it stay
    // positional.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---force" and "-=x" are rejected before the erase below, so the offending argument remains in
  // Args() after the error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(Failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The search starts at 1 because a leading '=' was already rejected. Everything after the first
  // '=' is the value, even if that is empty.
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '=') {
      value = name.substr(i + 1);
      has_value = true;
      name = name.substr(0, i);
      break;
    }
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // -h and -help are special only when no flag of that name is defined. Usage is printed without
    // a message line.
    if (name == "help" || name == "h") {
      Usage();
      return base::Fail(ErrHelp());
    }
    return base::Fail(Failf("flag provided but not defined: -" + name));
  }
  Flag& f = *it->second;
  // A bool flag never takes the next argument as its value: "-force false" sets true and leaves
  // "false" as a positional argument.
  if (f.kind == kBool) {
    if (has_value) {
      if (const char* e = f.Set(value)) {
        return base::Fail(
            Failf("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + e));
      }
    } else {
      f.Set("true");
    }
  } else {
    // The next argument is taken whatever it looks like, so "-state-dir -profile" sets the
    // directory to "-profile".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return base::Fail(Failf("flag needs an argument: -" + name));
    if (const char* e = f.Set(value)) {
      return base::Fail(
          Failf("invalid value " + base::Quote(value) + " for flag -" + name + ": " + e));
    }
  }
  // actual_ is never cleared, so a flag given in an earlier Parse call still reports as set.
  actual_[name] = true;
  return true;
}

base::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  // parsed_ is set even when parsing fails. args_ is replaced, which drops leftovers from any
  // earlier call.
  parsed_ = true;
  args_ = args;
  while (true) {
    // An error from ParseOne ends Parse with that error, and args_ keeps whatever was not yet
    // consumed.
    QB_ASSIGN_OR_RETURN(bool more, ParseOne());
    if (!more) return {};
  }
}

}  // namespace flags
