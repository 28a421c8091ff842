// Event-log records through a recording event source.
#include "agent/host/eventlog.h"

#include <gtest/gtest.h>

#include "agent/host/fakes_test.h"
#include "i18n/i18n.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::fakeEventSink;
using testing::fakeEventSources;

// Each case feeds one record straight to Handle on a fresh sink and checks the single event's
// type, ID and text.
TEST(EventLogTest, EventTexts) {
  struct Case {
    std::string name;
    logging::Level level;
    std::string msg;
    std::vector<logging::Attr> attrs;
    eventType want_type;
    uint32_t want_id;
    std::string want_text;
  } cases[] = {
      {"warning with error",
       logging::Level::kWarn,
       "reprise sur échec non configurée",
       {{"erreur", base::New("Accès refusé.")}},
       kEventWarning,
       2,
       "reprise sur échec non configurée\r\nerreur : Accès refusé."},
      {"error level",
       logging::Level::kError,
       "agent arrêté sur erreur",
       {{"erreur", base::New("disque plein")}, {"profil", "Léa"}},
       kEventError,
       1,
       "agent arrêté sur erreur\r\nerreur : disque plein\r\nprofil : Léa"},
      {"above error", static_cast<logging::Level>(12), "m", {}, kEventError, 1, "m"},
      {"just above info",
       static_cast<logging::Level>(4),
       "m",
       {{"port", 47820}, {"actif", true}, {"délai", logging::Value(1500ms)}},
       kEventWarning,
       2,
       "m\r\nport : 47820\r\nactif : true\r\ndélai : 1.5s"},
      {"group members keep their own keys",
       logging::Level::kWarn,
       "m",
       {logging::Group("g", {{"a", "1"}, {"b", "2"}})},
       kEventWarning,
       2,
       "m\r\na : 1\r\nb : 2"},
      {"no value quoting",
       logging::Level::kWarn,
       "m",
       {{"chemin", "C:\\Photos de Léa\\a=b \"c\""}},
       kEventWarning,
       2,
       "m\r\nchemin : C:\\Photos de Léa\\a=b \"c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<fakeEventSink>();
    eventLogHandler h(sink);
    // Every case's level passes Enabled, including the numeric levels 4 and 12, so Handle is
    // reached directly.
    ASSERT_TRUE(h.Enabled(c.level));
    logging::Record r;
    r.level = c.level;
    r.message = c.msg;
    r.attrs = c.attrs;
    // Level 12 takes the error branch and level 4 the warning branch; group attributes show only
    // as their members, and values with backslashes, equals signs or quotes appear verbatim.
    ASSERT_TRUE(h.Handle(r));
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].type, c.want_type);
    EXPECT_EQ(sink->events[0].id, c.want_id);
    EXPECT_EQ(sink->events[0].text, c.want_text);
  }
}

TEST(EventLogTest, OnlyWarningsAndErrors) {
  eventLogHandler h(std::make_shared<fakeEventSink>());
  EXPECT_FALSE(h.Enabled(logging::Level::kDebug));
  EXPECT_FALSE(h.Enabled(logging::Level::kInfo));
  // Level 3 is the highest level still rejected; level 4 is accepted in the EventTexts cases.
  EXPECT_FALSE(h.Enabled(static_cast<logging::Level>(3)));
  EXPECT_TRUE(h.Enabled(logging::Level::kWarn));
  EXPECT_TRUE(h.Enabled(logging::Level::kError));

  // Through a logger, an information record never reaches the event log.
  auto sink = std::make_shared<fakeEventSink>();
  // Only the warning produces an event; the information record is dropped on the way.
  logging::Logger log(std::make_shared<eventLogHandler>(sink));
  log.Info("agent démarré");
  log.Warn("w");
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].text, "w");
}

TEST(EventLogTest, WithAttrsMakesANewHandler) {
  auto sink = std::make_shared<fakeEventSink>();
  logging::Logger base_log(std::make_shared<eventLogHandler>(sink));
  // Each With builds a new handler: base_log, a and b keep their own attributes, which the three
  // differing event texts below show.
  auto a = base_log.With({{"profil", "Léa"}});
  // The group name is ignored, so appareil keeps its plain key after profil.
  auto b = a.WithGroup("ignored").With({{"appareil", "Pixel"}});
  b.Warn("m", {{"erreur", base::New("e")}});
  a.Warn("m");
  base_log.Warn("m");
  ASSERT_EQ(sink->events.size(), 3u);
  // The handler's attributes come first, in the order they were added, then the record's own.
  EXPECT_EQ(sink->events[0].text, "m\r\nprofil : Léa\r\nappareil : Pixel\r\nerreur : e");
  EXPECT_EQ(sink->events[1].text, "m\r\nprofil : Léa");
  EXPECT_EQ(sink->events[2].text, "m");
}

TEST(EventLogTest, OsLogHandler) {
  // A dispatcher whose answer and error are set per block; a set err takes precedence over is.
  class dispatcher final : public serviceDispatcher {
   public:
    base::Result<bool> IsWindowsService() override {
      if (err) return base::Fail(err);
      return is;
    }
    base::Result<void> Run(std::string_view, winHandler&) override { return {}; }
    bool is = true;
    base::Error err;
  };
  {
    dispatcher d;
    fakeEventSources src;
    auto l = osLogHandler(&d, &src);
    ASSERT_TRUE(l.handler);
    ASSERT_TRUE(l.close);
    // Only one open call is expected, on the service name "QuillBrook".
    EXPECT_EQ(src.calls, std::vector<std::string>{"open QuillBrook"});
    // Records are translated before they are written.
    logging::Logger log(l.handler);
    log.Warn("reprise sur échec non configurée", {{"erreur", base::New("Accès refusé.")}});
    ASSERT_EQ(src.sink->events.size(), 1u);
    // The message and the key are compared with their i18n::D translations, while the value text
    // stays untranslated.
    EXPECT_EQ(src.sink->events[0].text, std::string(i18n::D("reprise sur échec non configurée")) +
                                            "\r\n" + std::string(i18n::D("erreur")) +
                                            " : Accès refusé.");
    EXPECT_EQ(src.sink->events[0].id, 2u);
    // Calling the closer closes the same shared sink that the handler wrote to.
    l.close();
    EXPECT_TRUE(src.sink->closed);
  }
  {
    dispatcher d;  // a console process, or the question failed
    fakeEventSources src;
    d.is = false;
    // Neither a false answer nor an error from the question opens a source.
    EXPECT_FALSE(osLogHandler(&d, &src).handler);
    d.err = base::New("denied");
    EXPECT_FALSE(osLogHandler(&d, &src).handler);
    EXPECT_TRUE(src.calls.empty());
  }
  {
    dispatcher d;  // the source cannot be opened: no handler, silently
    fakeEventSources src;
    src.open_err = base::New("no source");
    auto l = osLogHandler(&d, &src);
    EXPECT_FALSE(l.handler);
    // A failed open leaves both the handler and the closer empty.
    EXPECT_FALSE(l.close);
  }
  // The parameterless overload uses the system dispatcher and sources; in the test process it
  // yields no handler.
  EXPECT_FALSE(osLogHandler().handler);
}

}  // namespace
}  // namespace agent
