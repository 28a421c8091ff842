// The settings command as the built program: its link opens the pages once.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
// the service's pipe, which nobody answers here. The link goes to the browser (a
// recording stand-in for xdg-open) unless --no-browser; without any browser the command
// says so and serves all the same.
TEST(SettingsCommandTest, LinkOpensThePagesOnceThenServesUntilInterrupted) {
  QB_REQUIRE_PROGRAM("curl");
  enum browser { off, recording, missing };
  struct Case {
    std::string name, locale, lang;
    bool stateDir;
    browser b;
    std::vector<std::string> flags;
    std::string location;
  } cases[] = {
      {"dossier", "fr_FR.UTF-8", "fr", true, off, {"--no-browser"}, "/"},
      {"service", "de_DE.UTF-8", "de", false, off, {"--no-browser", "--photos"}, "/photos"},
      {"navigateur", "fr_FR.UTF-8", "fr", true, recording, {}, "/"},
      {"sans navigateur", "fr_FR.UTF-8", "fr", true, missing, {}, "/"},
  };
  for (const Case& c : cases) {
    // Windows hands the link to ShellExecuteW (Wine: to its own browser launcher), which
    // no stand-in in PATH replaces.
    if (testutil::kWindows && c.b != off) continue;
    base::TempDir dir;
    std::vector<std::string> argv{programPath(), "settings"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    if (c.stateDir) argv.insert(argv.end(), {"--state-dir", dir.Join("etat")});
    std::vector<std::string> env{"LC_ALL=" + c.locale, "QUILLBROOK_STATE_DIR",
                                 "QUILLBROOK_DOCKER",  "QUILLBROOK_QNAP",
                                 "QUILLBROOK_DSM",     "PATH=" + dir.Join("bin")};
    ASSERT_TRUE(base::MkdirAll(dir.Join("bin")));
    if (c.b == recording) {
      const std::string script = dir.Join("bin/xdg-open");
      ASSERT_TRUE(base::WriteFile(
          script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir.Join("opened") + "'\n"));
      ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    }
    child p(argv, env, dir, "settings");
    ASSERT_TRUE(p.started());
    const std::string prefix(i18n::T(
        c.lang, "Réglages Fernhollow : %s\n(lien à usage unique ; Ctrl+C pour fermer)\n", "\x01"));
    const std::string head = prefix.substr(0, prefix.find('\x01'));
    const std::string tail = prefix.substr(prefix.find('\x01') + 1);
    if (c.lang != "fr") {
      EXPECT_EQ(head.find("Réglages"), std::string::npos) << head;
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return p.out().ends_with(tail); }))
        << c.name << p.out() << p.err();
    const std::string out = p.out();
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const std::string link = out.substr(head.size(), out.size() - head.size() - tail.size());
    ASSERT_EQ(link.rfind("http://127.0.0.1:", 0), 0u) << link;
    if (c.b == recording) {
      ASSERT_TRUE(testutil::WaitFor([&] { return base::Stat(dir.Join("opened")).has_value(); }));
      EXPECT_EQ(*base::ReadFile(dir.Join("opened")), link);
    } else {
      EXPECT_FALSE(base::Stat(dir.Join("opened")));
    }
    if (c.b == missing) {
      ASSERT_TRUE(testutil::WaitFor([&] { return p.err().ends_with("\n"); }));
      EXPECT_EQ(p.err().rfind("Navigateur non ouvert (", 0), 0u) << p.err();
      EXPECT_TRUE(p.err().ends_with(") : ouvrir l'adresse ci-dessus.\n")) << p.err();
    }

    // The first use gives a session and sends the browser on to the page asked for.
    Answer first = get(link);
    EXPECT_EQ(first.status, "303") << c.name << first.headers;
    EXPECT_NE(first.headers.find("Location: " + c.location + "\r\n"), std::string::npos)
        << c.name << first.headers;
    EXPECT_NE(sessionCookie(first.headers), "") << first.headers;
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
