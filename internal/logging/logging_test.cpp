/*
 * Tests the logging handlers and the file rotator: the text handler's line format, quoting, level
 * filter, groups and bound attributes; the multi handler's fan-out and joined errors; the
 * translated handler's output; and the rotator's opening, size-bounded rotation, numbered older
 * files, closing and recovery after a failed rename. Records are built by At or by hand, and
 * results are read back from a StringWriter or from files in a temporary folder. The tests share
 * process-wide environment: LC_ALL is set once at static initialization, and TZ is switched per
 * scope by ScopedTZ.
 */
#include "logging/logging.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace logging {
namespace {

// The translated-handler tests read in German: the default language is chosen once
// per process, before any test runs.
const bool kGerman = [] {
  // As the initializer of a namespace-scope constant, this runs before main and so before any test
  // asks for the default language; TranslatedTest checks the outcome.
  testutil::SetEnv("LC_ALL", "de_DE.UTF-8");
  return true;
}();

// Sets TZ for one scope and puts back the earlier value on destruction, or removes TZ when none
// was set; tzset after each change makes the C library reread TZ, so local-time conversions follow
// at once.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied before SetEnv runs, since the pointer getenv returned may not stay valid
    // once the environment changes.
    if (old) old_ = old;
    testutil::SetEnv("TZ", tz);
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      testutil::SetEnv("TZ", old_);
    else
      testutil::SetEnv("TZ", std::nullopt);
    tzset();
  }

 private:
  // Tells an unset TZ from a set one, so the destructor removes the variable instead of writing
  // some value back.
  bool had_;
  std::string old_;
};

// The time is converted with Local() here, so the zone in effect when At is called decides the
// offset the handler prints.
Record At(int64_t unix_ms, Level l, std::string msg, std::vector<Attr> attrs = {}) {
  Record r;
  r.time = base::Time::UnixMilli(unix_ms).Local();
  r.level = l;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

// One handler serves all three records; only the zone differs. In Paris, 1719835200123 ms is
// 2024-07-01 12:00:00.123 UTC, printed as 14:00:00.123+02:00 in summer time. In New York,
// 1704110400000 is 2024-01-01 12:00 UTC, printed as 07:00:00.000-05:00. In UTC the offset prints
// as Z, and Unix(1, 5000000) is 1 s plus 5,000,000 ns, shown as .005.
TEST(TextTest, LineFormatInTwoZones) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows takes the zone from its own settings, not from TZ, and one "
                  "process cannot switch it (base's LocalFollowsSystemZone covers it)";
#endif
  auto w = std::make_shared<base::StringWriter>();
  auto h = Text(w, Level::kInfo);
  {
    ScopedTZ tz("Europe/Paris");
    ASSERT_TRUE(
        h->Handle(At(1719835200123, Level::kWarn, "agent démarré",
                     {{"adresse", "[::]:47820"}, {"n", 3}, {"d", std::chrono::seconds(90)}}))
            .has_value());
  }
  {
    ScopedTZ tz("America/New_York");
    ASSERT_TRUE(h->Handle(At(1704110400000, Level::kError, "échec",
                             {{"erreur", base::New("disque plein")}}))
                    .has_value());
  }
  ScopedTZ tz("UTC");
  ASSERT_TRUE(
      h->Handle(At(0, Level::kInfo, "x", {{"t", base::Time::Unix(1, 5000000)}})).has_value());
  // A value without spaces or special bytes stays bare, even with brackets and colons; the
  // 90-second duration prints as 1m30s; the error prints its text, quoted because of the space.
  EXPECT_EQ(w->str(),
            "time=2024-07-01T14:00:00.123+02:00 level=WARN msg=\"agent démarré\" "
            "adresse=[::]:47820 n=3 d=1m30s\n"
            "time=2024-01-01T07:00:00.000-05:00 level=ERROR msg=échec erreur=\"disque plein\"\n"
            "time=1970-01-01T00:00:00.000Z level=INFO msg=x t=1970-01-01T00:00:01.005Z\n");
}

// A newline, a tab, an "=", a quote, an empty value, a non-UTF-8 byte and a non-breaking space
// each force quoting with escapes, so a value can never start a new line or pose as another key;
// ASCII punctuation and é stay bare.
TEST(TextTest, QuotingKeepsOneRecordPerLine) {
  auto w = std::make_shared<base::StringWriter>();
  auto h = Text(w, Level::kDebug);
  Record r;  // zero time: no time field
  // Level is left at its default, which prints as INFO.
  r.message = "m";
  r.attrs = {{"a", "line\nforged level=ERROR"},
             {"b", ""},
             {"c", "x=y"},
             {"d", "tab\there"},
             {"e", std::string("\xff")},
             {"f", "nbsp\u00a0"},
             {"g", "plain-ok/é"},
             {"h", "q\""}};
  ASSERT_TRUE(h->Handle(r).has_value());
  EXPECT_EQ(w->str(),
            "level=INFO msg=m a=\"line\\nforged level=ERROR\" b=\"\" c=\"x=y\" d=\"tab\\there\" "
            "e=\"\\xff\" f=\"nbsp\\u00a0\" g=plain-ok/é h=\"q\\\"\"\n");
}

// Debug falls below the handler's Info level, so nothing is written. Attributes bound before
// WithGroup stay unqualified, while the record's own attributes take the "g." prefix. Nested
// groups join with dots, and an empty group prints nothing.
TEST(TextTest, LevelsGroupsAndWithAttrs) {
  auto w = std::make_shared<base::StringWriter>();
  Logger log(Text(w, Level::kInfo));
  log.Debug("caché");
  EXPECT_EQ(w->str(), "");
  auto h = Text(w, Level::kInfo)->WithAttrs({{"profil", "p1"}})->WithGroup("g");
  Record r;
  r.message = "m";
  r.attrs = {{"k", 1}, Group("sub", {{"x", true}}), Group("empty", {})};
  ASSERT_TRUE(h->Handle(r).has_value());
  EXPECT_EQ(w->str(), "level=INFO msg=m profil=p1 g.k=1 g.sub.x=true\n");
}

// Multi reports Enabled when any member is enabled, so an empty Multi is enabled for no level.
// Handle reaches only the members enabled at the record's level: a (Warn) gets nothing for an Info
// record.
TEST(MultiTest, OnlyEnabledMembersAndJoinedErrors) {
  auto a = std::make_shared<base::StringWriter>();
  auto b = std::make_shared<base::StringWriter>();
  auto m = Multi({Text(a, Level::kWarn), Text(b, Level::kInfo)});
  EXPECT_TRUE(m->Enabled(Level::kInfo));
  EXPECT_FALSE(m->Enabled(Level::kDebug));
  EXPECT_FALSE(Multi({})->Enabled(Level::kError));
  Record r;
  r.message = "info";
  ASSERT_TRUE(m->Handle(r).has_value());
  EXPECT_EQ(a->str(), "");
  EXPECT_EQ(b->str(), "level=INFO msg=info\n");

  class Failing final : public base::Writer {
   public:
    base::Result<void> Write(std::string_view) override { return base::Fail(base::New("plein")); }
  };
  // The failing writers surround a working one: every member still runs, so b gets its second
  // line, and both failures come back joined by a newline in member order.
  auto both = Multi({Text(std::make_shared<Failing>(), Level::kInfo), Text(b, Level::kInfo),
                     Text(std::make_shared<Failing>(), Level::kInfo)});
  auto res = both->Handle(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "plein\nplein");
  EXPECT_EQ(b->str(), "level=INFO msg=info\nlevel=INFO msg=info\n");
}

// The translated handler rewrites the message, known attribute keys and errors that have a
// translation into the default language, including attributes bound afterwards with WithAttrs. The
// key "autre" and the error "brut" have no translation and pass through unchanged.
TEST(TranslatedTest, MessageKeysAndErrorsInDefaultLanguage) {
  ASSERT_EQ(i18n::Default(), "de");
  auto w = std::make_shared<base::StringWriter>();
  auto h = Translated(Text(w, Level::kInfo))->WithAttrs({{"profil", "p"}});
  Record r;
  r.message = "agent démarré";
  r.attrs = {{"erreur", ErrBadRotation()}, {"chemin", "/x"}, {"autre", base::New("brut")}};
  ASSERT_TRUE(h->Handle(r).has_value());
  EXPECT_EQ(w->str(),
            "level=INFO msg=\"Agent gestartet\" Profil=p Fehler=\"logging: ungültige "
            "Rotationseinstellungen\" "
            "Pfad=/x autre=brut\n");
}

std::string Read(const std::string& p) {
  return *base::ReadFile(p);
}

// Open creates the missing logs folder with mode 0700 and the file with mode 0600, and writes the
// three-byte mark. size() counts the mark, so it reads 3. An existing non-empty file is appended
// to without a mark, while an existing empty one gets the mark. A zero maximum size or a zero
// count of kept files is refused with ErrBadRotation.
TEST(RotatorTest, OpenWritesMarkOnlyOnEmptyFiles) {
  base::TempDir dir;
  std::string p = dir.Join("logs/agent.log");
  auto r = Rotator::Open(p, 100, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Read(p), "\xEF\xBB\xBF");
  EXPECT_EQ((*r)->size(), 3);
#ifndef _WIN32  // Windows keeps no such modes: the folder's access list stands for them
  EXPECT_EQ(base::Stat(p)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir.Join("logs"))->st_mode & 0777, 0700u);
#endif
  ASSERT_TRUE(base::WriteFile(dir.Join("full.log"), "abc").has_value());
  auto full = Rotator::Open(dir.Join("full.log"), 100, 2);
  ASSERT_TRUE((*full)->Write("d").has_value());
  EXPECT_EQ(Read(dir.Join("full.log")), "abcd");
  ASSERT_TRUE(base::WriteFile(dir.Join("empty.log"), "").has_value());
  ASSERT_TRUE(Rotator::Open(dir.Join("empty.log"), 100, 2).has_value());
  EXPECT_EQ(Read(dir.Join("empty.log")), "\xEF\xBB\xBF");
  EXPECT_TRUE(base::Is(Rotator::Open(p, 0, 1).error(), ErrBadRotation()));
  EXPECT_TRUE(base::Is(Rotator::Open(p, 10, 0).error(), ErrBadRotation()));
}

// Maximum 100 bytes, 2 older files kept. 90 + 10 reaches exactly 100 without rotating. The next
// byte would make 101, so the file rotates first: the current file becomes .1, the old .1 ("one")
// becomes .2, and the old .2 ("two") is dropped. The new file holds the mark and then "z".
TEST(RotatorTest, RotatesBeforeExceedingAndKeepsNumberedFiles) {
  base::TempDir dir;
  std::string p = dir.Join("a.log");
  ASSERT_TRUE(base::WriteFile(p, std::string(90, 'x')).has_value());
  ASSERT_TRUE(base::WriteFile(p + ".1", "one").has_value());
  ASSERT_TRUE(base::WriteFile(p + ".2", "two").has_value());
  auto r = *Rotator::Open(p, 100, 2);
  ASSERT_TRUE(r->Write(std::string(10, 'y')).has_value());  // exactly up to the maximum
  EXPECT_EQ(r->size(), 100);
  ASSERT_TRUE(r->Write("z").has_value());  // one byte more rotates
  EXPECT_EQ(Read(p), "\xEF\xBB\xBFz");
  EXPECT_EQ(Read(p + ".1"), std::string(90, 'x') + std::string(10, 'y'));
  EXPECT_EQ(Read(p + ".2"), "one");
  EXPECT_FALSE(base::Exists(p + ".3"));
  // A record longer than the maximum goes whole into a fresh file.
  ASSERT_TRUE(r->Write(std::string(300, 'L')).has_value());
  // The 300-byte record exceeds the maximum on its own, yet it is written whole after a rotation.
  // Because that file is already over the limit, the next one-byte write rotates again.
  EXPECT_EQ(Read(p), "\xEF\xBB\xBF" + std::string(300, 'L'));
  ASSERT_TRUE(r->Write("n").has_value());
  EXPECT_EQ(Read(p), "\xEF\xBB\xBFn");
  EXPECT_EQ(Read(p + ".1"), "\xEF\xBB\xBF" + std::string(300, 'L'));
}

// Maximum 5: "cur" is 3 bytes, and 3 + 3 = 6 > 5, so writing "new" rotates. Only .1 exists, so it
// moves to .2 and the current file to .1. No .3 appears even though 3 files may be kept.
TEST(RotatorTest, ShiftsOnlyWhatExists) {
  base::TempDir dir;
  std::string p = dir.Join("a.log");
  ASSERT_TRUE(base::WriteFile(p, "cur").has_value());
  ASSERT_TRUE(base::WriteFile(p + ".1", "old").has_value());
  auto r = *Rotator::Open(p, 5, 3);
  ASSERT_TRUE(r->Write("new").has_value());
  EXPECT_EQ(Read(p + ".1"), "cur");
  EXPECT_EQ(Read(p + ".2"), "old");
  EXPECT_FALSE(base::Exists(p + ".3"));
}

// A second Close also succeeds. After the file is removed, a write reports base::ErrClosed and
// does not create the file again.
TEST(RotatorTest, CloseThenWriteFails) {
  base::TempDir dir;
  std::string p = dir.Join("a.log");
  auto r = *Rotator::Open(p, 100, 1);
  ASSERT_TRUE(r->Close().has_value());
  ASSERT_TRUE(r->Close().has_value());
  ASSERT_TRUE(base::Remove(p).has_value());
  auto w = r->Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosed()));
  EXPECT_FALSE(base::Exists(p));
}

// Maximum 10, keep 1. The mark (3 bytes) plus "1234567" fills the file to exactly 10. The next
// write needs a rotation, but renaming onto the non-empty folder fails, so that record is dropped.
// Once the folder is gone, the next write rotates normally, showing that the rotator still holds a
// usable current file after the failure.
TEST(RotatorTest, KeepsLoggingAfterAFailedRename) {
  base::TempDir dir;
  std::string p = dir.Join("a.log");
  // A non-empty folder named like the first older file makes the rename fail.
  ASSERT_TRUE(base::MkdirAll(p + ".1/blocker").has_value());
  auto r = *Rotator::Open(p, 10, 1);
  ASSERT_TRUE(r->Write("1234567").has_value());
  EXPECT_FALSE(r->Write("abcdef").has_value());  // that record is lost
  ASSERT_TRUE(base::RemoveAll(p + ".1").has_value());
  ASSERT_TRUE(r->Write("abcdef").has_value());  // the next one rotates and lands
  EXPECT_EQ(Read(p),
            "\xEF\xBB\xBF"
            "abcdef");
  EXPECT_EQ(Read(p + ".1"),
            "\xEF\xBB\xBF"
            "1234567");
}

}  // namespace
}  // namespace logging
