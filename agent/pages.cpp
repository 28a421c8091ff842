/*
 * Turns the built-in page files into parsed template sets and supplies the functions those
 * templates call. Each set is parsed once with pageFuncs, whose language-dependent entries are
 * French placeholders; execLang then passes a table from langFuncs for one language to a single
 * execution, so one parsed set serves every language. The date helpers convert an instant to local
 * time, choose the language's row of the name tables through langIndex and format it with a fixed
 * pattern per language. queryEscape, itemValue and tabAliases supply the query-value, gallery-item
 * and settings-tab pieces that the pages use.
 */
#include "agent/pages.h"

#include "agent/cmdutil.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "embed_agent_pages.h"

#include <cstdio>
#include <cstdlib>

namespace agent {

using htmltemplate::FuncMap;
using htmltemplate::Value;

namespace {

// Rows follow langIndex (fr, de, it, es, en); columns start on Sunday, matching the weekday
// numbering that local() computes.
constexpr std::string_view kWeekdays[5][7] = {
    {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"},
    {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"},
    {"domenica", "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato"},
    {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"},
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
};
// Same row order as kWeekdays; January is at index 0, so callers subtract 1 from the civil month
// (1 to 12).
constexpr std::string_view kMonths[5][12] = {
    {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
     "octobre", "novembre", "décembre"},
    {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
     "November", "Dezember"},
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
     "ottobre", "novembre", "dicembre"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
     "octubre", "noviembre", "diciembre"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September",
     "October", "November", "December"},
};

// Any language other than the four listed, including an empty one, gets index 4: the English names
// and the English formats in every switch below.
int langIndex(std::string_view lang) {
  if (lang == "fr") return 0;
  if (lang == "de") return 1;
  if (lang == "it") return 2;
  if (lang == "es") return 3;
  return 4;
}

struct LocalDate {
  base::Time::Civil c;
  int weekday;  // 0 = Sunday
};

// The weekday comes from the day count of the local calendar date: days % 7 is negative before
// 1970, so adding 7 keeps it non-negative, and 4 shifts day 0 to Thursday. For example days = 0
// gives (0+7+4)%7 = 4, Thursday; days = -1 (1969-12-31) gives (-1+7+4)%7 = 3, Wednesday.
LocalDate local(const base::Time& t) {
  base::Time l = t.Local();
  base::Time::Civil c = l.Date();
  int64_t days = base::DaysFromCivil(c.year, c.month, c.day);
  int wd = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return {c, wd};
}

// Hours 0 and 12 both show as 12: hour 0 gives "12:07 AM", hour 12 gives "12:00 PM", hour 14 gives
// "2:05 PM". Minutes are zero-padded, hours are not.
std::string clock12(const base::Time::Civil& c) {
  int h = c.hour % 12;
  if (h == 0) h = 12;
  return base::Sprintf("%d:%02d %s", h, c.minute, c.hour < 12 ? "AM" : "PM");
}

// Errors read as "<function>: <reason>", for example "t: a French text is needed".
base::Result<Value> callFail(std::string_view fn, std::string_view what) {
  return std::unexpected(base::Errorf("%s: %s", fn, what));
}

// Exactly one argument of kind time is accepted; any other count or kind is an error naming the
// function.
base::Result<base::Time> timeArg(std::string_view fn, std::span<const Value> a) {
  if (a.size() != 1 || a[0].kind() != Value::Kind::kTime)
    return std::unexpected(base::Errorf("%s: a time is needed", fn));
  return a[0].time();
}

// Sizes: a negative one counts as nothing for the signed form.
base::Result<uint64_t> sizeArg(std::string_view fn, std::span<const Value> a, bool is_signed) {
  // An unsigned value passes through and a non-negative signed one is converted. A negative signed
  // value is an error for bytes but becomes 0 for bytes64, which the tests show as "0 B" and "0
  // o". Any other kind, or a count other than one, is an error.
  if (a.size() != 1) return std::unexpected(base::Errorf("%s: one size is needed", fn));
  if (a[0].kind() == Value::Kind::kUint) return a[0].uint_value();
  if (a[0].kind() == Value::Kind::kInt) {
    if (a[0].int_value() < 0) {
      if (is_signed) return 0;
      return std::unexpected(base::Errorf("%s: negative size", fn));
    }
    return static_cast<uint64_t>(a[0].int_value());
  }
  return std::unexpected(base::Errorf("%s: a size is needed", fn));
}

// The first argument must be the French source text, which i18n::T uses as its key; every later
// argument is turned into a base::Arg for the translation's format directives.
base::Result<Value> translate(std::string_view lang, std::span<const Value> a) {
  if (a.empty() || a[0].kind() != Value::Kind::kString)
    return callFail("t", "a French text is needed");
  // With no format arguments the translation is copied into an owned string for the Value.
  if (a.size() == 1) return Value(std::string(i18n::T(lang, a[0].str())));
  std::vector<base::Arg> args;
  for (size_t i = 1; i < a.size(); ++i)
    args.push_back(a[i].ToArg());
  return Value(i18n::T(lang, a[0].str(), std::span<const base::Arg>(args)));
}

}  // namespace

// ASCII letters, digits and "-_.~" are kept, a space becomes '+', and every other byte becomes %XX
// in upper-case hex, so each byte of a multi-byte UTF-8 character is escaped separately. For
// example "a b/c" gives "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

// Built-in files are stored under "web/", so "settings.html" matches "web/settings.html". The
// search is linear over all files, and the result views the built-in data.
std::string_view pageFile(std::string_view name) {
  for (const auto& f : agent_pages::Files())
    if (f.name == std::string("web/") + std::string(name)) return f.data;
  return {};
}

// The function-local static is built by the first call, and the language guarantees that
// concurrent first calls wait for that one build. A page that is absent or empty is skipped, so
// looking it up later gives null.
const htmltemplate::Set* pageSet(std::string_view set) {
  // Made in this order at the first page, before any request is answered in practice.
  static const auto sets = [] {
    std::map<std::string, htmltemplate::Set, std::less<>> m;
    for (std::string_view name : {kPhotosPage, kSettingsPage, kConsolePage}) {
      std::string_view text = pageFile(name);
      if (text.empty()) continue;
      auto s = parsePage(name, text);
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().text().c_str());
        std::abort();
      }
      m.emplace(std::string(name), std::move(*s));
    }
    return m;
  }();
  // The transparent comparator lets the string_view be looked up without building a std::string.
  auto it = sets.find(set);
  return it == sets.end() ? nullptr : &it->second;
}

// Maps the French tab names used in links to the internal tab names; the tests check that every
// target is one of kSettingsTabs.
const std::map<std::string, std::string, std::less<>>& tabAliases() {
  static const std::map<std::string, std::string, std::less<>> m = {{"accueil", "home"},
                                                                    {"telephones", "devices"},
                                                                    {"dossier", "folder"},
                                                                    {"corbeille", "trash"},
                                                                    {"profils", "profiles"}};
  return m;
}

std::string_view weekdayName(std::string_view lang, int weekday) {
  // Weekday values of 7 and above wrap, so 8 gives Monday.
  return kWeekdays[langIndex(lang)][weekday % 7];
}
std::string_view monthName(std::string_view lang, int month) {
  // Months count from 1; 13 wraps to January.
  return kMonths[langIndex(lang)][(month - 1) % 12];
}

// fr, de, it and es put the day before the month and use a 24-hour clock. English takes the first
// three letters of the English month name ("Mar") and the 12-hour clock. The weekday is not used.
std::string shortDate(std::string_view lang, const base::Time& t) {
  auto [c, wd] = local(t);
  (void)wd;
  switch (langIndex(lang)) {
    case 0:
      return base::Sprintf("%02d/%02d/%04d à %02d:%02d", c.day, c.month, c.year, c.hour, c.minute);
    case 1:
      return base::Sprintf("%02d.%02d.%04d %02d:%02d", c.day, c.month, c.year, c.hour, c.minute);
    case 2:
    case 3:
      return base::Sprintf("%02d/%02d/%04d %02d:%02d", c.day, c.month, c.year, c.hour, c.minute);
    default:
      return base::Sprintf("%s %d, %04d %s", kMonths[4][c.month - 1].substr(0, 3), c.day, c.year,
                           clock12(c));
  }
}

// Each language has its own order and punctuation: German adds a comma and a period after the day,
// Spanish joins with "de", English puts the month before the day.
std::string dayText(std::string_view lang, const base::Time& t) {
  auto [c, wd] = local(t);
  int li = langIndex(lang);
  std::string_view w = kWeekdays[li][wd], m = kMonths[li][c.month - 1];
  switch (li) {
    case 0:
    case 2:
      return base::Sprintf("%s %d %s %04d", w, c.day, m, c.year);
    case 1:
      return base::Sprintf("%s, %d. %s %04d", w, c.day, m, c.year);
    case 3:
      return base::Sprintf("%s, %d de %s de %04d", w, c.day, m, c.year);
    default:
      return base::Sprintf("%s, %s %d, %04d", w, m, c.day, c.year);
  }
}

// Appends the local time to dayText with the language's linking word; only English switches to the
// 12-hour clock. local() runs twice, here and inside dayText, and both calls convert the same
// instant.
std::string dateText(std::string_view lang, const base::Time& t) {
  auto [c, wd] = local(t);
  (void)wd;
  std::string hm = base::Sprintf("%02d:%02d", c.hour, c.minute);
  switch (langIndex(lang)) {
    case 0:
      return dayText(lang, t) + " à " + hm;
    case 1:
      return dayText(lang, t) + " um " + hm;
    case 2:
      return dayText(lang, t) + " alle " + hm;
    case 3:
      return dayText(lang, t) + " a las " + hm;
    default:
      return dayText(lang, t) + " at " + clock12(c);
  }
}

// Fixed to French whatever the page language.
std::string frenchDay(const base::Time& t) {
  return dayText("fr", t);
}
std::string frenchDate(const base::Time& t) {
  return dateText("fr", t);
}

// The keys are the ones the photo templates and tileArgs read, for example .Item.Name and Rel.
// Mime is copied into a std::string.
Value itemValue(const gallery::Item& it) {
  return Value(htmltemplate::Map{{"Rel", Value(it.rel)},
                                 {"Name", Value(it.name)},
                                 {"Size", Value(it.size)},
                                 {"Date", Value(it.date)},
                                 {"Mime", Value(std::string(it.mime))},
                                 {"Video", Value(it.video)},
                                 {"Display", Value(it.display)},
                                 {"Thumb", Value(it.thumb)}});
}

// Each lambda captures lang by value, so the table can outlive the caller's variable. bytes and
// bytes64 format through i18n::Bytes, which localizes the unit and the decimal sign ("1,5 Go" in
// French, "1.5 GB" in English).
FuncMap langFuncs(const i18n::Lang& lang) {
  FuncMap f;
  f["t"] = [lang](std::span<const Value> a) { return translate(lang, a); };
  f["date"] = [lang](std::span<const Value> a) -> base::Result<Value> {
    auto t = timeArg("date", a);
    if (!t) return std::unexpected(t.error());
    return Value(shortDate(lang, *t));
  };
  f["bytes"] = [lang](std::span<const Value> a) -> base::Result<Value> {
    auto n = sizeArg("bytes", a, false);
    if (!n) return std::unexpected(n.error());
    return Value(i18n::Bytes(lang, *n));
  };
  f["bytes64"] = [lang](std::span<const Value> a) -> base::Result<Value> {
    auto n = sizeArg("bytes64", a, true);
    if (!n) return std::unexpected(n.error());
    return Value(i18n::Bytes(lang, *n));
  };
  f["frday"] = [lang](std::span<const Value> a) -> base::Result<Value> {
    auto t = timeArg("frday", a);
    if (!t) return std::unexpected(t.error());
    return Value(dayText(lang, *t));
  };
  f["frdate"] = [lang](std::span<const Value> a) -> base::Result<Value> {
    auto t = timeArg("frdate", a);
    if (!t) return std::unexpected(t.error());
    return Value(dateText(lang, *t));
  };
  return f;
}

// The parse-time table for one set. t returns its first argument untranslated, and every set gets
// t. The other functions exist only for their set, so the console set knows only t, and a console
// page that calls date fails to parse.
FuncMap pageFuncs(std::string_view set) {
  FuncMap f;
  // The French table's functions are reused as they are, so that parse-time results match a French
  // execution.
  FuncMap fr = langFuncs("fr");
  f["t"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.empty()) return callFail("t", "a French text is needed");
    return a[0];
  };
  if (set == kPhotosPage) {
    f["q"] = [](std::span<const Value> a) -> base::Result<Value> {
      if (a.size() != 1 || a[0].kind() != Value::Kind::kString)
        return callFail("q", "a text is needed");
      return Value(queryEscape(a[0].str()));
    };
    f["add"] = [](std::span<const Value> a) -> base::Result<Value> {
      if (a.size() != 2 || a[0].kind() != Value::Kind::kInt || a[1].kind() != Value::Kind::kInt)
        return callFail("add", "two integers are needed");
      return Value(a[0].int_value() + a[1].int_value());
    };
    f["frday"] = fr["frday"];
    f["frdate"] = fr["frdate"];
    // Pairs an item with the origin string that the viewer's "from" parameter takes. Origin "d"
    // gives "d:" plus the item's folder, and any other origin gives "t". For Rel "2025/03/a.jpg"
    // this is "d:2025/03". At the root, DirName gives "." and the result is "d:"; a missing Rel is
    // handled the same way.
    f["tileArgs"] = [](std::span<const Value> a) -> base::Result<Value> {
      if (a.size() != 2 || a[0].kind() != Value::Kind::kMap || a[1].kind() != Value::Kind::kString)
        return callFail("tileArgs", "an item and an origin are needed");
      std::string from = "t";
      if (a[1].str() == "d") {
        auto rel = a[0].map().find("Rel");
        std::string dir = rel == a[0].map().end() ? "." : base::DirName(rel->second.str());
        from = "d:" + (dir == "." ? std::string() : dir);
      }
      return Value(htmltemplate::Map{{"Item", a[0]}, {"From", Value(from)}});
    };
  } else if (set == kSettingsPage) {
    // The settings set formats sizes with humanBytes at parse time; execLang's table supplies the
    // localized form.
    f["bytes"] = [](std::span<const Value> a) -> base::Result<Value> {
      auto n = sizeArg("bytes", a, false);
      if (!n) return std::unexpected(n.error());
      return Value(humanBytes(*n));
    };
    f["bytes64"] = [](std::span<const Value> a) -> base::Result<Value> {
      auto n = sizeArg("bytes64", a, true);
      if (!n) return std::unexpected(n.error());
      return Value(humanBytes(*n));
    };
    f["date"] = fr["date"];
    // Accepts raw bytes or text, and encodes the value's bytes as base64.
    f["b64"] = [](std::span<const Value> a) -> base::Result<Value> {
      if (a.size() != 1 ||
          (a[0].kind() != Value::Kind::kBytes && a[0].kind() != Value::Kind::kString))
        return callFail("b64", "bytes are needed");
      return Value(base::Base64Encode(a[0].str()));
    };
  }
  return f;
}

base::Result<htmltemplate::Set> parsePage(std::string_view set, std::string_view text) {
  // The set's own function table is given at parse time, so only names in it parse.
  return htmltemplate::Set::Parse(set, text, pageFuncs(set));
}

base::Result<void> execLang(const htmltemplate::Set& set, std::string& out, const Value& data,
                            const i18n::Lang& lang) {
  // The bound table is a local that lives only for this Execute call, and the shared set is only
  // read.
  FuncMap bound = langFuncs(lang);
  return set.Execute(out, data, &bound);
}

base::Result<void> execLang(const htmltemplate::Set& set, base::Writer& w, const Value& data,
                            const i18n::Lang& lang) {
  // The same binding as the string overload, writing to a base::Writer instead.
  FuncMap bound = langFuncs(lang);
  return set.Execute(w, data, &bound);
}

}  // namespace agent
