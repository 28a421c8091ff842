// The settings command as the built program: its link opens the pages once.
#include <gtest/gtest.h>

#include <csignal>

#include "agent/child_test.h"
#include "agent/testprog_test.h"
#include "base/file.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using testing::child;
using testing::programPath;

// What curl saw of one request: the status line's code and the headers.
struct Answer {
  std::string status, headers;
};

Answer get(const std::string& url, const std::string& cookie = "") {
  std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "-D", "-", "--max-time", "10"};
  if (!cookie.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + cookie});
  argv.push_back(url);
  auto r = testutil::Run(argv);
  Answer a{"", r.out};
  auto space = r.out.find(' ');
  if (space != std::string::npos) a.status = r.out.substr(space + 1, 3);
  return a;
}

// "quillbrook_session=<value>" from a Set-Cookie header.
std::string sessionCookie(const std::string& headers) {
  for (std::string_view line : base::Split(headers, "\n")) {
    if (!base::AsciiEqualFold(line.substr(0, 11), "set-cookie:")) continue;
    auto at = line.find("quillbrook_session=");
    if (at == std::string_view::npos) continue;
    auto end = line.find(';', at);
    return std::string(line.substr(at, end == std::string_view::npos ? line.npos : end - at));
  }
  return "";
}

// With an override folder the pages work on its files; without one they go through
// the service's pipe, which answers nothing here: the pages still load.
TEST(SettingsCommandTest, LinkOpensThePagesOnceThenServesUntilInterrupted) {
  QB_REQUIRE_PROGRAM("curl");
  struct Case {
    std::string name, locale, lang;
    bool stateDir;
  } cases[] = {
      {"dossier", "fr_FR.UTF-8", "fr", true},
      {"service", "de_DE.UTF-8", "de", false},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    std::vector<std::string> argv{programPath(), "settings", "--no-browser"};
    if (c.stateDir) argv.insert(argv.end(), {"--state-dir", dir.Join("etat")});
    child p(argv,
            {"LC_ALL=" + c.locale, "QUILLBROOK_STATE_DIR", "QUILLBROOK_DOCKER", "QUILLBROOK_QNAP",
             "QUILLBROOK_DSM"},
            dir, "settings");
    ASSERT_TRUE(p.started());
    const std::string prefix(i18n::T(
        c.lang, "Réglages Fernhollow : %s\n(lien à usage unique ; Ctrl+C pour fermer)\n", "\x01"));
    const std::string head = prefix.substr(0, prefix.find('\x01'));
    const std::string tail = prefix.substr(prefix.find('\x01') + 1);
    ASSERT_TRUE(testutil::WaitFor([&] { return p.out().ends_with(tail); }))
        << c.name << p.out() << p.err();
    const std::string out = p.out();
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const std::string link = out.substr(head.size(), out.size() - head.size() - tail.size());
    ASSERT_EQ(link.rfind("http://127.0.0.1:", 0), 0u) << link;

    // The first use gives a session and sends the browser on.
    Answer first = get(link);
    EXPECT_EQ(first.status, "303") << c.name << first.headers;
    const std::string cookie = sessionCookie(first.headers);
    ASSERT_NE(cookie, "") << first.headers;
    // The second is refused, and gives no session.
    Answer second = get(link);
    EXPECT_EQ(second.status, "403") << c.name << second.headers;
    EXPECT_EQ(sessionCookie(second.headers), "");

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << c.name << p.err();
    EXPECT_EQ(get(link).status, "") << "still serving after the interrupt";
  }
}

TEST(SettingsCommandTest, BadUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"settings", "de-trop"}, {"settings", "--inconnu"}}) {
    auto r = testing::runProgram(args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("Usage : quillbrook settings [--state-dir DIR] [--no-browser] [--photos] "
                         "[--profile P]"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace agent
