/*
 * Checks the page helpers with the computer's zone set to Europe/Paris. The tests cover the date
 * texts of the five languages, the name tables against ICU's locale data, and execLang's language
 * binding from two threads on one parsed set. They also check that each set accepts only its own
 * functions, the origins tileArgs gives, and the tab aliases. Each test is skipped when the Paris
 * zone cannot be used.
 */
#include "agent/pages.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#endif

#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/time.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using htmltemplate::Map;
using htmltemplate::Value;

// The computer's zone is Paris for these tests, so that the conversion to local time
// is part of what they check.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine where the zone cannot be switched skips the tests instead of failing them.
    if (!testutil::UseParisZone()) GTEST_SKIP() << "needs the system zone Europe/Paris";
  }
};

// 2025-03-03 14:05 and 00:07 in Paris (UTC+1 in March).
const base::Time kAfternoon = base::Time::Unix(1741007100);  // 13:05 UTC
// 23:07 UTC on 2 March is 00:07 on 3 March in Paris, so the expected texts only come out if the
// date is taken after converting to local time; without the conversion the output would show
// 02/03.
const base::Time kMidnight = base::Time::Unix(1740956820);   // 23:07 UTC the day before

TEST_F(PagesTest, DatesInTheFiveLanguages) {
  struct Case {
    const char* lang;
    const char* shortAfternoon;
    const char* shortMidnight;
    const char* day;
    const char* date;
  } cases[] = {
      {"fr", "03/03/2025 à 14:05", "03/03/2025 à 00:07", "lundi 3 mars 2025",
       "lundi 3 mars 2025 à 14:05"},
      {"de", "03.03.2025 14:05", "03.03.2025 00:07", "Montag, 3. März 2025",
       "Montag, 3. März 2025 um 14:05"},
      {"it", "03/03/2025 14:05", "03/03/2025 00:07", "lunedì 3 marzo 2025",
       "lunedì 3 marzo 2025 alle 14:05"},
      {"es", "03/03/2025 14:05", "03/03/2025 00:07", "lunes, 3 de marzo de 2025",
       "lunes, 3 de marzo de 2025 a las 14:05"},
      {"en", "Mar 3, 2025 2:05 PM", "Mar 3, 2025 12:07 AM", "Monday, March 3, 2025",
       "Monday, March 3, 2025 at 2:05 PM"},
  };
  // For each language this checks both short forms, the day text and the full date of the
  // afternoon instant.
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(shortDate(c.lang, kAfternoon), c.shortAfternoon);
    EXPECT_EQ(shortDate(c.lang, kMidnight), c.shortMidnight);
    EXPECT_EQ(dayText(c.lang, kAfternoon), c.day);
    EXPECT_EQ(dateText(c.lang, kAfternoon), c.date);
  }
  EXPECT_EQ(frenchDay(kAfternoon), "lundi 3 mars 2025");
  EXPECT_EQ(frenchDate(kMidnight), "lundi 3 mars 2025 à 00:07");
  // Noon is 12 PM in the English form.
  EXPECT_EQ(shortDate("en", base::Time::Unix(1741003200 - 3600)), "Mar 3, 2025 12:00 PM");
}

// The day and month names are those of ICU's format symbols for each language.
TEST_F(PagesTest, NamesMatchICU) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has ICU's character properties only, without its locale "
                  "data";
#else
  for (std::string lang : {"fr", "de", "it", "es", "en"}) {
    SCOPED_TRACE(lang);
    UErrorCode st = U_ZERO_ERROR;
    icu::DateFormatSymbols sym(icu::Locale(lang.c_str()), st);
    ASSERT_TRUE(U_SUCCESS(st));
    int32_t n = 0;
    const icu::UnicodeString* days =
        sym.getWeekdays(n, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    ASSERT_EQ(n, 8);  // index 0 is unused, Sunday is 1
    for (int d = 0; d < 7; ++d) {
      std::string want;
      // ICU puts Sunday at index 1, while weekdayName counts Sunday as 0, hence d + 1.
      days[d + 1].toUTF8String(want);
      EXPECT_EQ(weekdayName(lang, d), want);
    }
    const icu::UnicodeString* months =
        sym.getMonths(n, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    ASSERT_EQ(n, 12);
    for (int m = 0; m < 12; ++m) {
      std::string want;
      months[m].toUTF8String(want);
      // ICU's months start at 0, while monthName takes January as 1.
      EXPECT_EQ(monthName(lang, m + 1), want);
    }
  }
#endif
}

// One parsed set written in German and French at the same time: each page shows its
// own language's dates and sizes, and a negative size shows as nothing.
TEST_F(PagesTest, ExecLangBindsThePageLanguage) {
  // The date, bytes, bytes64 and t calls resolve to placeholders at parse time; the language only
  // takes effect through execLang below.
  auto settings =
      parsePage(kSettingsPage,
                "<p>{{date .When}}|{{bytes .Size}}|{{bytes64 .Neg}}|{{t \"Corbeille\"}}|"
                "<img src=\"data:image/png;base64,{{b64 .PNG}}\"></p>");
  ASSERT_TRUE(settings.has_value()) << settings.error().text();
  auto photos = parsePage(
      kPhotosPage,
      "{{frday .When}}|{{frdate .When}}|<a href=\"/photos?d={{.Dir}}&amp;p={{add 1 2}}\">x</a>");
  ASSERT_TRUE(photos.has_value()) << photos.error().text();
  Value data(Map{{"When", Value(kAfternoon)},
                 {"Size", Value(uint64_t{1500000000})},
                 {"Neg", Value(int64_t{-3})},
                 {"PNG", Value::Bytes(std::string("\x89PNG\xff", 5))},
                 {"Dir", Value("2025/03 mars")}});
  std::string de, fr;
  // Both threads run the same parsed set in different languages 100 times each, and only the last
  // output of each is compared. An ASSERT inside a lambda returns only from that lambda.
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) {
      de.clear();
      ASSERT_TRUE(execLang(*settings, de, data, "de"));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) {
      fr.clear();
      ASSERT_TRUE(execLang(*settings, fr, data, "fr"));
    }
  });
  a.join();
  b.join();
  // German gets "1,5 GB" and whatever i18n gives for "Corbeille"; the negative size -3 shows as "0
  // B" through bytes64.
  EXPECT_EQ(de, "<p>03.03.2025 14:05|1,5 GB|0 B|" + std::string(i18n::T("de", "Corbeille")) +
                    "|<img src=\"data:image/png;base64,iVBOR/8=\"></p>");
  EXPECT_EQ(fr,
            "<p>03/03/2025 à 14:05|1,5 Go|0 o|Corbeille|"
            "<img src=\"data:image/png;base64,iVBOR/8=\"></p>");
  std::string en;
  ASSERT_TRUE(execLang(*settings, en, data, "en"));
  // 34 characters cover the date, both sizes and the separators, and stop before the English
  // translation of "Corbeille".
  EXPECT_EQ(en.substr(0, 34), "<p>Mar 3, 2025 2:05 PM|1.5 GB|0 B|");

  std::string p;
  ASSERT_TRUE(execLang(*photos, p, data, "de"));
  // The folder name is escaped by the template's own URL escaping (lower-case %2f, %20), not by
  // queryEscape, and add 1 2 gives 3.
  EXPECT_EQ(p,
            "Montag, 3. März 2025|Montag, 3. März 2025 um 14:05|"
            "<a href=\"/photos?d=2025%2f03%20mars&amp;p=3\">x</a>");
  // The parse-time functions are the French ones.
  std::string plain;
  // With no bound table, Execute uses the parse-time functions, which give the French texts.
  ASSERT_TRUE(photos->Execute(plain, data));
  EXPECT_TRUE(plain.starts_with("lundi 3 mars 2025|lundi 3 mars 2025 à 14:05|"));
}

// A function of another set's table is unknown to a set: its page fails to parse.
TEST_F(PagesTest, EachSetHasItsOwnFunctions) {
  // date is bound per language at execution, but the console set's parse-time table lacks it, so
  // parsing fails.
  EXPECT_FALSE(parsePage(kConsolePage, "{{date .}}").has_value());
  EXPECT_FALSE(parsePage(kSettingsPage, "{{tileArgs . \"d\"}}").has_value());
  EXPECT_TRUE(parsePage(kConsolePage, "{{t \"Connexion\"}}").has_value());
}

TEST_F(PagesTest, TileArgs) {
  // The folder origin at the root gives "d:" with nothing after it; the timeline origin never
  // depends on Rel.
  auto set = parsePage(kPhotosPage, "{{with tileArgs .Item .Flag}}{{.From}}|{{.Item.Name}}{{end}}");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  struct Case {
    const char* rel;
    const char* flag;
    const char* want;
  } cases[] = {
      {"a.jpg", "d", "d:|a.jpg"},
      {"2025/03/a.jpg", "d", "d:2025/03|a.jpg"},
      {"2025/03/a.jpg", "t", "t|a.jpg"},
      {"a.jpg", "t", "t|a.jpg"},
  };
  for (auto& c : cases) {
    gallery::Item it;
    it.rel = c.rel;
    it.name = "a.jpg";
    std::string out;
    ASSERT_TRUE(set->Execute(out, Value(Map{{"Item", itemValue(it)}, {"Flag", Value(c.flag)}})));
    EXPECT_EQ(out, c.want) << c.rel << " " << c.flag;
  }
}

TEST_F(PagesTest, TabAliases) {
  // Five aliases, each of which must lead to a tab in kSettingsTabs.
  EXPECT_EQ(tabAliases().size(), 5u);
  EXPECT_EQ(tabAliases().at("corbeille"), "trash");
  EXPECT_EQ(tabAliases().at("telephones"), "devices");
  for (auto& [alias, tab] : tabAliases())
    EXPECT_NE(std::find(kSettingsTabs.begin(), kSettingsTabs.end(), tab), kSettingsTabs.end());
}

}  // namespace
}  // namespace agent
