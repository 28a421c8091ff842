// The catalogue is a set of tab-separated files (one per package) built into the
// program. They are parsed once, on first use, into rows that point into the
// embedded text; a language's hash table is made on its first lookup. Afterwards the
// tables are only read, so lookups take no lock.
#include "i18n/i18n.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/unicode.h"
#include "embed_i18n_catalog.h"

namespace i18n {

namespace {

// This order is what Supported returns, and it is the order in which Parse and Choice try the
// codes.
const Lang kSupported[] = {"en", "fr", "de", "it", "es"};

using Table = std::unordered_map<std::string_view, std::string_view>;

struct Catalog {
  std::vector<std::string> storage;  // texts that had escapes, unescaped (stable: reserved)
  std::vector<CatalogRow> rows;
  // One table per language, built on its first lookup: a run in one language never
  // pays for the others. Afterwards only read.
  struct Lazy {
    // The flag lets concurrent first lookups in one language build the table exactly once; later
    // readers see the finished table.
    std::once_flag once;
    Table table;
  };
  // There is no French table, because the French text is itself the key and T returns it directly.
  Lazy en, de, es, it;
};

// Undoes the file's escapes: \n, \t and \\.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[i + 1];
      if (c == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      if (c == 't') {
        out += '\t';
        ++i;
        continue;
      }
      if (c == '\\') {
        out += '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A first pass counts newlines and backslashes to size both vectors. The second pass splits lines
// on tabs into fr, en, de, es, it columns; a row with fewer columns leaves the later languages
// empty.
Catalog* BuildCatalog() {
  auto* c = new Catalog;  // lives for the whole process
  size_t lines = 0, escaped = 0;
  for (const auto& f : i18n_catalog::Files()) {
    for (char ch : f.data) {
      lines += ch == '\n';
      escaped += ch == '\\';
    }
  }
  // Each escaped field holds at least one backslash, so this bounds the number of push_backs and
  // storage never reallocates. Reallocation could move the characters of short strings and break
  // the views held by rows.
  c->storage.reserve(escaped + 1);
  c->rows.reserve(lines);
  for (const auto& f : i18n_catalog::Files()) {
    std::string_view data = f.data;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view line = data.substr(0, nl);
      // The last line may lack a newline; the remaining text then becomes empty and the loop ends.
      data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines and lines starting with '#' are not rows.
      if (line.empty() || line[0] == '#') continue;
      std::string_view fields[5];
      size_t n = 0;
      // At most five fields are taken: after the fifth, any further tab-separated text on the line
      // is dropped.
      while (n < 5) {
        size_t tab = line.find('\t');
        fields[n++] = line.substr(0, tab);
        if (tab == std::string_view::npos) break;
        line = line.substr(tab + 1);
      }
      CatalogRow row;
      std::string_view* dst[5] = {&row.fr, &row.en, &row.de, &row.es, &row.it};
      for (size_t k = 0; k < n; ++k) {
        // The embedded text itself unless it holds an escape.
        if (fields[k].find('\\') == std::string_view::npos) {
          *dst[k] = fields[k];
        } else {
          c->storage.push_back(Unescape(fields[k]));
          *dst[k] = c->storage.back();
        }
      }
      row.file = f.name;
      c->rows.push_back(row);
    }
  }
  return c;
}

Catalog& Cat() {
  // Thread-safe static initialisation builds the catalogue once, even under concurrent first
  // calls; it is never freed, so every view into it stays valid.
  static Catalog* c = BuildCatalog();
  return *c;
}

// The member pointer selects the column. Rows with an empty text in that column are left out so
// lookup falls through to English. With a duplicate French key, the later row's text wins.
const Table& TableOf(Catalog::Lazy& lazy, std::string_view CatalogRow::*lang) {
  std::call_once(lazy.once, [&] {
    const Catalog& c = Cat();
    lazy.table.reserve(c.rows.size());
    for (const auto& r : c.rows) {
      if (!(r.*lang).empty()) lazy.table[r.fr] = r.*lang;
    }
  });
  return lazy.table;
}

// A function pointer rather than a direct call, so tests can substitute the display languages
// System sees.
DisplayLanguages g_display = SystemDisplayLanguages;

// Sprintf is given "%v" where the format says "%w"; for example, "%w : %w" becomes "%v : %v".
std::string ReplaceW(std::string_view text) {
  std::string s(text);
  for (size_t i = 0; (i = s.find("%w", i)) != std::string::npos; i += 2)
    s[i + 1] = 'v';
  return s;
}

// Error arguments become their text in lang (a nested Msg rendered through the same lookup); all
// other arguments pass through unchanged.
std::vector<base::Arg> LocalizeArgs(std::string_view lang, std::span<const base::Arg> args) {
  std::vector<base::Arg> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (a.is_error()) {
      out.emplace_back(Localize(lang, a.error()));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::string FormatIn(std::string_view lang, std::string_view translated,
                     std::span<const base::Arg> args) {
  std::string text = ReplaceW(translated);
  // With no arguments the text is not run through Sprintf, so "%%" stays as two characters.
  if (args.empty()) return text;
  auto local = LocalizeArgs(lang, args);
  return base::Sprintf(text, std::span<const base::Arg>(local));
}

// ASCII only: bytes outside A–Z, including UTF-8 sequences, are left as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::span<const Lang> Supported() {
  return kSupported;
}

std::span<const CatalogRow> CatalogRows() {
  return Cat().rows;
}

// Each verb consumes the next argument in order, and an [n] index is skipped rather than honoured.
// For example, "100%% %-5d %w" skips "%%", gives position 0 to %-5d, and returns args_[1] if it is
// an error.
std::vector<base::Error> Msg::unwrap() const {
  std::vector<base::Error> out;
  const std::string& f = fr_;
  size_t pos = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 >= f.size()) break;  // a '%' in the last byte is ignored
    if (f[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < f.size() &&
           std::string_view("+-# 0123456789.[]").find(f[j]) != std::string_view::npos)
      ++j;
    if (j >= f.size()) break;
    char verb = f[j];
    if (verb == 'w' && pos < args_.size() && args_[pos].is_error())
      out.push_back(args_[pos].error());
    ++pos;
    i = j;
  }
  return out;
}

std::string Msg::Render(std::string_view lang) const {
  return FormatIn(lang, T(lang, fr_), args_);
}

base::Error New(std::string_view fr) {
  return base::Error(std::make_shared<Msg>(std::string(fr), std::vector<base::Arg>{}));
}

base::Error Errorf(std::string_view fr, std::span<const base::Arg> args) {
  return base::Error(
      std::make_shared<Msg>(std::string(fr), std::vector<base::Arg>(args.begin(), args.end())));
}

const Msg* AsMsg(const base::Error& err) {
  return err ? dynamic_cast<const Msg*>(err.node()) : nullptr;
}

std::string_view T(std::string_view lang, std::string_view fr) {
  // French needs no table: the key is the French text itself.
  if (lang == "fr") return fr;
  Catalog& c = Cat();
  const Table* table = nullptr;
  if (lang == "de")
    table = &TableOf(c.de, &CatalogRow::de);
  else if (lang == "es")
    table = &TableOf(c.es, &CatalogRow::es);
  else if (lang == "it")
    table = &TableOf(c.it, &CatalogRow::it);
  // An unsupported code such as "pt" has no table and goes straight to English; if English also
  // lacks the text, the French key comes back.
  if (table) {
    if (auto it = table->find(fr); it != table->end()) return it->second;
  }
  const Table& en = TableOf(c.en, &CatalogRow::en);
  if (auto it = en.find(fr); it != en.end()) return it->second;
  return fr;
}

std::string T(std::string_view lang, std::string_view fr, std::span<const base::Arg> args) {
  return FormatIn(lang, T(lang, fr), args);
}

std::string_view D(std::string_view fr) {
  return T(Default(), fr);
}

std::string Localize(std::string_view lang, const base::Error& err) {
  if (!err) return "";
  if (const Msg* m = AsMsg(err)) return m->Render(lang);
  return err.text();
}

// A supported code counts only when it is the whole tag or is followed by '-', '_' or '.'. Thus
// "fr_FR.UTF-8" gives "fr", while "francais" falls through to "en".
Lang Parse(std::string_view tag) {
  std::string t = Lower(base::TrimSpace(tag));
  for (const auto& code : kSupported) {
    if (t == code) return code;
    if (t.size() > code.size() && t.compare(0, code.size(), code) == 0) {
      char sep = t[code.size()];
      if (sep == '-' || sep == '_' || sep == '.') return code;
    }
  }
  return "en";
}

std::optional<Lang> Choice(std::string_view text) {
  std::string t = Lower(base::TrimSpace(text));
  for (const auto& code : kSupported) {
    if (t == code) return code;
  }
  return std::nullopt;
}

// The first variable set to a non-C locale decides, even when it names an unsupported language
// (which Parse turns into "en"). "C" and "POSIX" are skipped so the next variable can decide. A
// colon list such as "it:en" is cut to its first entry.
std::optional<Lang> FromEnv() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string_view s = v;
    if (s == "C" || s == "POSIX" || s.starts_with("C.")) continue;
    return Parse(s.substr(0, s.find(':')));
  }
  return std::nullopt;
}

void SetDisplayLanguagesForTest(DisplayLanguages f) {
  g_display = f ? f : SystemDisplayLanguages;
}

Lang System() {
  if (auto l = FromEnv()) return *l;
  auto langs = g_display();
  if (!langs.empty()) return Parse(langs.front());
  return "en";
}

// The mutex serialises the first choice; System never returns an empty code, so after that call
// every caller gets the same static object.
const Lang& Default() {
  static std::mutex mu;
  static Lang lang;
  std::lock_guard lk(mu);
  if (lang.empty()) lang = System();
  return lang;
}

namespace {
// strconv.ParseFloat's prefix: the longest leading decimal number, if any.
std::optional<double> LeadingFloat(std::string_view s) {
  // Needs at least one digit. An exponent counts only if digits follow it, so "1e-1x" reads as
  // 0.1, and "abc" yields no value.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t ed = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9')
      ++j, ++ed;
    if (ed) i = j;
  }
  return std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
}
}  // namespace

// Each comma-separated element's primary subtag (before '-', lowercased) is matched against langs,
// with weight 1 unless a leading "q=" is given. Subtracting 0.000001 per position makes the
// earlier of equal weights win. Since best_score starts at -1, even q=0 beats no match. Weights
// are not clamped ("de;q=2,fr" gives "de"), and "*" matches nothing.
Lang FromAcceptLanguageIn(std::string_view header, std::span<const Lang> langs) {
  // langs must be non-empty; its first entry is the answer when nothing in the header matches.
  Lang best = langs.front();
  double best_score = -1;
  size_t i = 0;
  size_t start = 0;
  while (true) {
    size_t comma = header.find(',', start);
    std::string_view elem = header.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    elem = base::TrimSpace(elem);
    size_t semi = elem.find(';');
    std::string_view range = base::TrimSpace(elem.substr(0, semi));
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : elem.substr(semi + 1);
    params = base::TrimSpace(params);
    double weight = 1;
    // An unreadable q value counts as 0, so "fr;q=abc,de;q=0.1" picks "de".
    if (params.starts_with("q=")) weight = LeadingFloat(params.substr(2)).value_or(0);
    std::string primary = Lower(range.substr(0, range.find('-')));
    for (const auto& l : langs) {
      if (primary == l) {
        double score = weight - static_cast<double>(i) * 0.000001;
        if (score > best_score) {
          best = l;
          best_score = score;
        }
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    ++i;
  }
  return best;
}

Lang FromAcceptLanguage(std::string_view header) {
  return FromAcceptLanguageIn(header, Supported());
}

// Decimal steps of 1000. French uses "o" and a comma; German, Spanish and Italian use a comma; any
// other code, even "", uses English style.
std::string Bytes(std::string_view lang, uint64_t n) {
  std::string unit = "B";
  char sep = '.';
  if (lang == "fr") {
    unit = "o";
    sep = ',';
  } else if (lang == "de" || lang == "es" || lang == "it") {
    sep = ',';
  }
  if (n < 1000) return base::Sprintf("%d %s", n, unit);
  // For example, 1536 gives q=1, div=1000 and idx=0, so 1.536 prints as "1.5 kB", then "1,5 kB"
  // with a comma. 999999 stays in kB and rounds to "1000.0 kB". UINT64_MAX reaches idx 5, 'E', as
  // "18.4 EB".
  uint64_t q = n / 1000, div = 1000;
  int idx = 0;
  while (q >= 1000) {
    q /= 1000;
    div *= 1000;
    ++idx;
  }
  static const char prefixes[] = "kMGTPE";
  std::string s = base::Sprintf("%.1f %c%s", static_cast<double>(n) / static_cast<double>(div),
                                prefixes[idx], unit);
  // The number holds the only '.', so swapping the first one changes just the decimal separator.
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = sep;
  return s;
}

}  // namespace i18n
