// Translatable errors and texts. Every text the system shows is written in French in
// the code and translated only where it is shown, into English, French, German,
// Italian or Spanish, from a catalogue built into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace i18n {

// A two-letter language code: "en", "fr", "de", "it" or "es".
using Lang = std::string;

// "en", "fr", "de", "it", "es", in that order (Parse tries them in this order;
// English, first, is the fallback of FromAcceptLanguage).
std::span<const Lang> Supported();

// An error whose text is a French format and its arguments, rendered in a language
// only when shown. Immutable; compared by identity like every error.
class Msg final : public base::ErrorNode {
 public:
  Msg(std::string fr, std::vector<base::Arg> args) : fr_(std::move(fr)), args_(std::move(args)) {}
  // The French text (error arguments shown by their own French texts).
  std::string text() const override { return Render("fr"); }
  // The error arguments of the "%w" verbs, in order.
  std::vector<base::Error> unwrap() const override;
  std::string_view type_name() const override { return "*i18n.Msg"; }

  std::string Render(std::string_view lang) const;
  const std::string& fr() const { return fr_; }
  const std::vector<base::Arg>& args() const { return args_; }

 private:
  std::string fr_;
  std::vector<base::Arg> args_;
};

// A Msg with a fixed text: the way sentinels are made.
base::Error New(std::string_view fr);
// A Msg holding the format and the arguments unchanged; nothing is formatted now.
base::Error Errorf(std::string_view fr, std::span<const base::Arg> args);
template <class... A>
base::Error Errorf(std::string_view fr, const A&... args);
// The Msg node of err itself (not of what it wraps), or nullptr.
const Msg* AsMsg(const base::Error& err);

// The translation of a French text, unformatted: no allocation. When no table holds
// the text, `fr` itself is returned, so pass texts that outlive the result (literals).
std::string_view T(std::string_view lang, std::string_view fr);
// The translation formatted with the arguments ("%w" shows as "%v"; error arguments
// print as their text in `lang`).
std::string T(std::string_view lang, std::string_view fr, std::span<const base::Arg> args);
template <class A0, class... A>
std::string T(std::string_view lang, std::string_view fr, const A0& a0, const A&... rest);

// T in the default language.
std::string_view D(std::string_view fr);
template <class A0, class... A>
std::string D(std::string_view fr, const A0& a0, const A&... rest);

// The error's text in lang: a Msg is rendered in lang, any other error shows its own
// text, no error gives "".
std::string Localize(std::string_view lang, const base::Error& err);

// The process's default language, chosen on first use and fixed afterwards.
const Lang& Default();
// The system's language: FromEnv, else the desktop's display language, else "en".
Lang System();
// The first of LC_ALL, LC_MESSAGES, LANG, LANGUAGE that is set and is not "C",
// "POSIX" or "C.*", cut at ":" and parsed.
std::optional<Lang> FromEnv();
// A supported language for a locale or language tag ("fr_FR.UTF-8" gives "fr");
// "en" when none matches.
Lang Parse(std::string_view tag);
// The supported code that text names exactly (case and surrounding space ignored).
std::optional<Lang> Choice(std::string_view text);
// The preferred language of langs (non-empty) for an Accept-Language header.
Lang FromAcceptLanguageIn(std::string_view header, std::span<const Lang> langs);
Lang FromAcceptLanguage(std::string_view header);

// A byte count in the language's style: "999 o", "1,5 ko", "2.5 MB".
std::string Bytes(std::string_view lang, uint64_t n);

// The desktop's preferred display languages (Windows); none elsewhere. Tests replace it.
using DisplayLanguages = std::vector<std::string> (*)();
// The current user's preferred user-interface languages as language names ("fr-FR"),
// best first; empty when the system has none or the query fails.
std::vector<std::string> SystemDisplayLanguages();
// nullptr puts the system's back.
void SetDisplayLanguagesForTest(DisplayLanguages f);

// ---- catalogue access, for tests and tools ----------------------------------

struct CatalogRow {
  std::string_view fr, en, de, es, it;  // en may be empty: no English row
  std::string_view file;                // the catalogue file it came from
};
// Every row, in file order.
std::span<const CatalogRow> CatalogRows();

// ---- implementation ----------------------------------------------------------

template <class... A>
base::Error Errorf(std::string_view fr, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return i18n::Errorf(fr, std::span<const base::Arg>{});
  } else {
    const base::Arg list[] = {base::Arg(args)...};
    return i18n::Errorf(fr, std::span<const base::Arg>(list));
  }
}

template <class A0, class... A>
std::string T(std::string_view lang, std::string_view fr, const A0& a0, const A&... rest) {
  const base::Arg list[] = {base::Arg(a0), base::Arg(rest)...};
  return T(lang, fr, std::span<const base::Arg>(list));
}

template <class A0, class... A>
std::string D(std::string_view fr, const A0& a0, const A&... rest) {
  const base::Arg list[] = {base::Arg(a0), base::Arg(rest)...};
  return T(Default(), fr, std::span<const base::Arg>(list));
}

}  // namespace i18n
