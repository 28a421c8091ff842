// The page templates' machinery: the three template sets with their function tables,
// `execLang`, which binds the translation, date and size functions to one page's
// language for one execution, the date texts of the five languages and the aliases
// of the settings tabs.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "gallery/gallery.h"
#include "htmltemplate/template.h"
#include "i18n/i18n.h"

namespace agent {

// The settings tabs, in their order, and the French names that lead to them.
inline constexpr std::array<std::string_view, 5> kSettingsTabs = {"home", "devices", "folder",
                                                                  "trash", "profiles"};
const std::map<std::string, std::string, std::less<>>& tabAliases();

// Dates in the computer's local time zone, in a page language ("fr", "de", "it", "es";
// any other takes the English forms).
// "03/03/2025 à 14:05", "03.03.2025 14:05", "Mar 3, 2025 2:05 PM".
std::string shortDate(std::string_view lang, const base::Time& t);
// "lundi 3 mars 2025", "Montag, 3. März 2025", "Monday, March 3, 2025".
std::string dayText(std::string_view lang, const base::Time& t);
// dayText and the time: "lundi 3 mars 2025 à 14:05", "Monday, March 3, 2025 at 2:05 PM".
std::string dateText(std::string_view lang, const base::Time& t);
std::string frenchDay(const base::Time& t);
std::string frenchDate(const base::Time& t);
// The weekday (Sunday first) and month (January first) names of a language.
std::string_view weekdayName(std::string_view lang, int weekday);
std::string_view monthName(std::string_view lang, int month);

// A gallery item as the photo templates read it (fields Rel, Name, Size, Date, Mime,
// Video, Display, Thumb).
htmltemplate::Value itemValue(const gallery::Item& it);

// Go's url.QueryEscape: a text as one query value.
std::string queryEscape(std::string_view s);

// A page file built into the program ("settings.html", "gallery.js"...); empty when
// there is none of that name.
std::string_view pageFile(std::string_view name);

// The page sets, by file name.
inline constexpr std::string_view kPhotosPage = "photos.html";
inline constexpr std::string_view kSettingsPage = "settings.html";
inline constexpr std::string_view kConsolePage = "console.html";

// The parse-time functions of a set: the per-language ones as French placeholders
// (t returns its text, bytes is humanBytes, date is the French short date), and the
// others as they always run.
htmltemplate::FuncMap pageFuncs(std::string_view set);
// The parsed set of a built-in page file, parsed once (a page that does not parse
// stops the program: the files are fixed); null when the program has no such page.
const htmltemplate::Set* pageSet(std::string_view set);
// Parses one page file into its set.
base::Result<htmltemplate::Set> parsePage(std::string_view set, std::string_view text);

// The six functions bound per language on every set: t, date, bytes, bytes64, frday,
// frdate.
htmltemplate::FuncMap langFuncs(const i18n::Lang& lang);
// Writes the set on data in the language; the set itself never changes, so pages in
// different languages are written at the same time.
base::Result<void> execLang(const htmltemplate::Set& set, base::Writer& w,
                            const htmltemplate::Value& data, const i18n::Lang& lang);
base::Result<void> execLang(const htmltemplate::Set& set, std::string& out,
                            const htmltemplate::Value& data, const i18n::Lang& lang);

}  // namespace agent
