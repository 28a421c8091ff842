// Network advice and service state names, in French (the source texts).
#include "platform/netadvice.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "platform/svcstate.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

// The default language is fixed at its first use: make it French before any test.
const bool kFrench = [] {
  // Runs during static initialization, before any test body, because the default language is fixed
  // at its first use.
  testutil::SetEnv("LC_ALL", "fr_FR.UTF-8");
  return true;
}();

// Builds one line as the profile script writes it: the base64 alias, "|", the category and a CRLF
// ending.
std::string Line(const std::string& alias, const std::string& category) {
  return base::Base64Encode(alias) + "|" + category + "\r\n";
}

TEST(NetworkAdviceTest, FromProfileQueryOutput) {
  // Ties the test to the French setup above, failing if it did not take place.
  ASSERT_TRUE(kFrench);
  const std::string warning =
      "Aucun réseau en profil Privé (« Wi-Fi 2 » en Public) : l'appareil ne pourra pas joindre "
      "l'agent. Passer le réseau de la maison en Privé : Paramètres > Réseau et Internet > "
      "(Wi-Fi ou Ethernet) > le réseau > Profil réseau : Privé.";
  struct Case {
    const char* name;
    std::string out;
    bool verbose;
    std::vector<std::string> want;
  };
  // The cases cover verbose and short output, categories in any letter case, a warning line
  // without "|" ahead of the profiles, a domain-only machine, empty output and an alias that is
  // not base64.
  const Case cases[] = {
      {"private and public, verbose",
       Line("Wi-Fi", "Private") + Line("vEthernet", "Public"),
       true,
       {"L'appareil doit être sur le même réseau que « Wi-Fi » (profil Privé). Réseaux en profil "
        "Public, où l'agent n'est pas joignable (VPN, carte virtuelle…) : « vEthernet »."}},
      {"private and public, short",
       Line("Wi-Fi", "Private") + Line("vEthernet", "Public"),
       false,
       {}},
      {"two private",
       Line("Ethernet", "Private") + Line("Wi-Fi", "private"),
       true,
       {"L'appareil doit être sur le même réseau que « Ethernet » ou « Wi-Fi » (profil Privé)."}},
      {"only public, short", Line("Wi-Fi 2", "Public"), false, {warning}},
      {"only public, verbose",
       "WARNING: no admin\r\n" + Line("Wi-Fi 2", "PUBLIC"),
       true,
       {warning}},
      {"domain only", Line("Corp", "DomainAuthenticated"), true, {}},
      {"nothing", "", true, {}},
      {"alias not base64",
       "not*base64|Private\n",
       true,
       {"L'appareil doit être sur le même réseau que « not*base64 » (profil Privé)."}},
  };
  // Each case goes through parsing and advice together, chained as networkNotes chains them.
  for (const auto& c : cases)
    EXPECT_EQ(networkAdvice(parseNetProfiles(c.out), c.verbose), c.want) << c.name;
}

TEST(NetworkAdviceTest, ParseKeepsOrderAndRawCategories) {
  // The input has leading spaces, a line with no "|", an empty alias, and a final line with two
  // bars.
  auto got = parseNetProfiles("  " + Line("Réseau 5", "Private") + "\nno bar here\n" +
                              Line("", "Public") + "x|y|z\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Alias, "Réseau 5");
  EXPECT_EQ(got[0].Category, "Private");
  EXPECT_EQ(got[1].Alias, "");
  EXPECT_EQ(got[1].Category, "Public");
  EXPECT_EQ(got[2].Alias, "x");
  // Only the first "|" splits the line, so the category keeps the rest of it.
  EXPECT_EQ(got[2].Category, "y|z");
}

TEST(NetworkAdviceTest, QueryThroughTheRunner) {
  std::string name;
  std::vector<std::string> args;
  // The runner records the command it receives, so the test can check the exact PowerShell
  // invocation.
  Runner ok = [&](std::string_view n, const std::vector<std::string>& a) {
    name = n;
    args = a;
    return CmdResult{Line("Wi-Fi", "Public"), {}};
  };
  auto profiles = netProfiles(ok);
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(name, "powershell");
  EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                            kNetProfileScript}));
  EXPECT_EQ(networkNotes(ok, false).size(), 1u);

  Runner failing = [](std::string_view, const std::vector<std::string>&) {
    // The runner returns output together with an error. The error decides, so there are no
    // profiles and no notes.
    return CmdResult{Line("Wi-Fi", "Public"), base::New("exit status 1")};
  };
  EXPECT_FALSE(netProfiles(failing));
  EXPECT_TRUE(networkNotes(failing, true).empty());
#if !defined(_WIN32)
  // Nothing to ask on this system: no query, no line.
  EXPECT_FALSE(netProfiles());
  EXPECT_TRUE(networkNotes(true).empty());
#endif
}

TEST(SvcStateTest, Names) {
  ASSERT_TRUE(kFrench);
  // Values other than 1 and 2, including 7 and -1, read as not installed.
  const std::pair<int, const char*> cases[] = {{0, "non installé"},
                                               {1, "arrêté"},
                                               {2, "en marche"},
                                               {7, "non installé"},
                                               {-1, "non installé"}};
  for (const auto& [v, want] : cases)
    EXPECT_EQ(svcState{v}.String(), want) << v;
  EXPECT_EQ(kSvcRunning, svcState{2});
}

}  // namespace
}  // namespace platform
