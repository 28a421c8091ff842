/*
 * Tests translation lookup and its fallback through English to the French key, and Msg errors
 * rendered per language, matched by identity and unwrapped along their %w verbs. Also covers
 * choosing a language from tags, locale variables, display languages and Accept-Language headers,
 * the once-only default, and byte-count formatting. EnvTest clears the four locale variables
 * before each test and restores them and the display-language hook afterwards. Expected texts
 * depend on rows present in the built-in catalogue.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testutil/testutil.h"

namespace i18n {
namespace {

// One shared error value, so base::Is and unwrap can compare it by identity.
const base::Error& ErrSentinel() {
  static const base::Error e = New("config: profil inconnu");
  return e;
}

TEST(TranslateTest, LookupFallsBackThroughEnglishThenFrench) {
  EXPECT_EQ(T("fr", "agent démarré"), "agent démarré");
  EXPECT_EQ(T("en", "agent démarré"), "agent started");
  EXPECT_EQ(T("de", "agent démarré"), "Agent gestartet");
  // "pt" is unsupported, so lookup goes to the English table.
  EXPECT_EQ(T("pt", "agent démarré"), "agent started");
  EXPECT_EQ(T("de", "texte absent du catalogue"), "texte absent du catalogue");
}

TEST(TranslateTest, NoArgumentsMeansNoFormatting) {
  EXPECT_EQ(T("fr", "100%% %s"), "100%% %s");
  // Only the call with arguments goes through Sprintf, which turns "%%" into "%".
  EXPECT_EQ(T("fr", "100%% %s", "x"), "100% x");
  // Without arguments the stored text itself comes back (no copy).
  std::string_view a = T("en", "agent démarré");
  std::string_view b = T("en", "agent démarré");
  // Both views point at the catalogue's stored text, since lookups without arguments return views
  // into it.
  EXPECT_EQ(a.data(), b.data());
}

TEST(TranslateTest, TwoCauseFormat) {
  base::Error a = base::New("a"), b = base::New("b");
  EXPECT_EQ(T("en", "%w : %w", a, b), "a : b");
  // The German row of this format differs from the English one in its spacing, not its verbs.
  EXPECT_EQ(T("de", "%w : %w", a, b), "a: b");
}

TEST(MsgTest, RendersPerLanguageAndKeepsIdentity) {
  base::Error e = i18n::Errorf("config: le profil %q existe déjà", "Léa");
  EXPECT_EQ(Localize("en", e), "config: profile \"Léa\" already exists");
  EXPECT_EQ(e.text(), "config: le profil \"Léa\" existe déjà");
  // A Msg argument is rendered in the same target language.
  base::Error outer = i18n::Errorf("%w : %w", ErrSentinel(), e);
  EXPECT_EQ(Localize("de", outer),
            "config: unbekanntes Profil: config: Profil \"Léa\" existiert bereits");
  EXPECT_TRUE(base::Is(outer, ErrSentinel()));
  EXPECT_TRUE(base::Is(outer, e));
  // A non-Msg error argument prints its own text.
  EXPECT_EQ(Localize("en", i18n::Errorf("config: le profil %q existe déjà", base::New("raw"))),
            "config: profile \"raw\" already exists");
}

TEST(MsgTest, GeneralWrappingShowsFrenchEverywhere) {
  // base::Errorf builds no Msg, so Localize falls back to its own text, which already holds the
  // sentinel's French.
  base::Error w = base::Errorf("%w : %q", ErrSentinel(), "nom");
  for (const auto& l : Supported())
    EXPECT_EQ(Localize(l, w), "config: profil inconnu : \"nom\"");
  EXPECT_TRUE(base::Is(w, ErrSentinel()));
  EXPECT_EQ(Localize("en", nullptr), "");
}

TEST(MsgTest, UnwrapFollowsTheVerbs) {
  base::Error s = ErrSentinel();
  auto one = AsMsg(i18n::Errorf("%w: %d octets", s, 12))->unwrap();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], s);
  base::Error b = base::New("b");
  auto two = AsMsg(i18n::Errorf("%w : %w", s, b))->unwrap();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], b);
  EXPECT_TRUE(AsMsg(i18n::Errorf("%w", "texte"))->unwrap().empty());
  // Only %w marks a cause; %v and %s arguments are not unwrapped even when they are errors.
  EXPECT_TRUE(AsMsg(i18n::Errorf("%v %s", s, s))->unwrap().empty());
  // "%%" takes no argument; "%-5d" takes one.
  auto skip = AsMsg(i18n::Errorf("100%% %-5d %w", 3, s))->unwrap();
  ASSERT_EQ(skip.size(), 1u);
  // The trailing '%' has no verb, so the argument is never reached.
  EXPECT_TRUE(AsMsg(i18n::Errorf("fin %", s))->unwrap().empty());
}

TEST(LangTest, ParseAndChoice) {
  const std::pair<const char*, const char*> parse[] = {
      {"", "en"},         {"C", "en"},           {"pt", "en"},
      {" FR ", "fr"},     {"fr_FR.UTF-8", "fr"}, {"it-CH", "it"},
      {"de.UTF-8", "de"}, {"francais", "en"},    {"es", "es"},
  };
  for (const auto& [in, want] : parse)
    EXPECT_EQ(Parse(in), want) << in;
  EXPECT_EQ(Choice("ES "), "es");
  EXPECT_FALSE(Choice("es-ES").has_value());
  EXPECT_FALSE(Choice("").has_value());
}

class EnvTest : public ::testing::Test {
 protected:
  // Saves each locale variable and unsets it, so the machine's own locale cannot decide the
  // result.
  void SetUp() override {
    for (const char* n : kVars) {
      const char* v = std::getenv(n);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      testutil::SetEnv(n, std::nullopt);
    }
  }
  void TearDown() override {
    // Four is the length of kVars; saved_ holds one entry per variable in the same order.
    for (size_t i = 0; i < 4; ++i) {
      if (saved_[i])
        testutil::SetEnv(kVars[i], *saved_[i]);
      else
        testutil::SetEnv(kVars[i], std::nullopt);
    }
    // Puts back the real display-language query that a test may have replaced.
    SetDisplayLanguagesForTest(nullptr);
  }
  static constexpr const char* kVars[4] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(EnvTest, FromEnvOrder) {
  EXPECT_FALSE(FromEnv().has_value());
  testutil::SetEnv("LC_MESSAGES", "C.UTF-8");
  testutil::SetEnv("LANG", "de_DE.UTF-8");
  EXPECT_EQ(FromEnv(), "de");
  testutil::SetEnv("LANG", "pt_BR.UTF-8");
  testutil::SetEnv("LANGUAGE", "fr");
  EXPECT_EQ(FromEnv(), "en");  // decided by LANG; LANGUAGE is not consulted
  testutil::SetEnv("LANG", std::nullopt);
  testutil::SetEnv("LC_MESSAGES", std::nullopt);
  testutil::SetEnv("LANGUAGE", "it:en");
  EXPECT_EQ(FromEnv(), "it");
}

TEST_F(EnvTest, SystemFallsBackToDisplayLanguageThenEnglish) {
  EXPECT_EQ(System(), "en");
  SetDisplayLanguagesForTest([] { return std::vector<std::string>{"de-AT", "fr-FR"}; });
  EXPECT_EQ(System(), "de");
  testutil::SetEnv("LANG", "POSIX");
  // "POSIX" is skipped, so the display language still decides.
  EXPECT_EQ(System(), "de");
  testutil::SetEnv("LANG", "es_ES");
  EXPECT_EQ(System(), "es");
}

TEST(LangTest, DefaultIsChosenOnceForAllThreads) {
  std::vector<std::thread> ts;
  // Each thread records the address it got; equal addresses show one shared choice.
  std::vector<const Lang*> seen(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { seen[i] = &Default(); });
  for (auto& t : ts)
    t.join();
  for (auto* p : seen)
    EXPECT_EQ(p, seen[0]);
  // The default is always one of the supported codes.
  EXPECT_TRUE(Choice(Default()).has_value());
}

TEST(AcceptLanguageTest, Choices) {
  // Equal weights go to the earlier element, an unreadable q counts as 0, and "1e-1x" reads as
  // 0.1, beating 0.05.
  const std::pair<const char*, const char*> cases[] = {
      {"de-CH,de;q=0.9,en;q=0.8", "de"},
      {"en;q=0.5,fr", "fr"},
      {"it;q=0.5,es;q=0.5", "it"},
      {"FR", "fr"},
      {"pt-BR,pt;q=0.9", "en"},
      {"", "en"},
      {"fr;q=0", "fr"},
      {"fr;q=abc,de;q=0.1", "de"},
      {"fr ;q=0.5", "fr"},
      {"*,es;q=0.1", "es"},
      {"de;q=2,fr", "de"},
      {",,it", "it"},
      {"es;q=1e-1x,it;q=0.05", "es"},
  };
  for (const auto& [h, want] : cases)
    EXPECT_EQ(FromAcceptLanguage(h), want) << h;
  const Lang two[] = {"fr", "de"};
  // Neither code in the header is in the list, so its first entry wins.
  EXPECT_EQ(FromAcceptLanguageIn("en", two), "fr");
}

TEST(BytesTest, Styles) {
  const struct {
    const char* lang;
    uint64_t n;
    const char* want;
  } cases[] = {
      {"fr", 0, "0 o"},          {"en", 999, "999 B"},        {"it", 1000, "1,0 kB"},
      {"en", 1048576, "1.0 MB"}, {"en", 999999, "1000.0 kB"}, {"es", 1536, "1,5 kB"},
      {"fr", 1500, "1,5 ko"},    {"de", 2500000, "2,5 MB"},   {"en", UINT64_MAX, "18.4 EB"},
      {"", 1000, "1.0 kB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Bytes(c.lang, c.n), c.want) << c.lang << " " << c.n;
}

}  // namespace
}  // namespace i18n
