// Proxy choice: the decisions of Go's ProxyFromEnvironment, read from a golden table.
#include "httpclient/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace httpclient {
namespace {

TEST(ProxyTest, MatchesGoDecisions) {
  // Each data line holds six tab-separated fields: HTTP proxy, HTTPS proxy, NO_PROXY, a CGI flag,
  // the request address, and the expected proxy or "ERROR".
  auto text = base::ReadFile(QB_TESTDATA "/httpclient/proxy_golden.tsv");
  ASSERT_TRUE(text) << text.error().text();
  int cases = 0;
  for (const auto& line : base::Split(*text, "\n")) {
    // Blank lines, including the one after the final newline, and "#" comments are skipped.
    if (line.empty() || line[0] == '#') continue;
    auto f = base::Split(line, "\t");
    ASSERT_EQ(f.size(), 6u) << line;
    // The fields fill the struct in member order; any non-empty fourth field sets cgi.
    ProxyConfig c{f[0], f[1], f[2], !f[3].empty()};
    auto got = c.ProxyFor(f[4]);
    SCOPED_TRACE(line);
    if (f[5] == "ERROR") {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, f[5]);
    }
    ++cases;
  }
  // Keeps a truncated table, or one that failed to split, from passing on a handful of cases.
  EXPECT_GT(cases, 500);
}

// Names that reach this machine are never sent to a proxy, whatever their case
// (Go would send "LOCALHOST" to the proxy).
TEST(ProxyTest, LoopbackIsAlwaysDirect) {
  ProxyConfig c{"http://p:1", "http://p:1", "", false};
  for (const char* url : {"https://LOCALHOST/x", "https://localhost:9/", "http://127.0.0.1/",
                          "https://127.200.1.1:8443/", "https://[::1]/", "http://LocalHost"}) {
    auto got = c.ProxyFor(url);
    ASSERT_TRUE(got) << url;
    EXPECT_EQ(*got, "") << url;
  }
}

TEST(ProxyTest, EnvironmentUpperCaseFirst) {
  // Both names would be one variable there, so which one wins cannot be observed.
  if (testutil::kWindows)
    GTEST_SKIP() << "Windows environment names ignore case: HTTPS_PROXY is https_proxy";
  testutil::SetEnv("HTTPS_PROXY", "http://upper:1");
  testutil::SetEnv("https_proxy", "http://lower:2");
  testutil::SetEnv("no_proxy", "skip.example");
  // NO_PROXY is unset so that the lowercase no_proxy is the one read.
  testutil::SetEnv("NO_PROXY", std::nullopt);
  auto c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.https_proxy, "http://upper:1");
  EXPECT_EQ(*ProxyFromEnvironment("https://relay.example/"), "http://upper:1");
  // ProxyFromEnvironment reads the environment anew at each call, so the settings above apply.
  EXPECT_EQ(*ProxyFromEnvironment("https://a.skip.example/"), "");
  testutil::SetEnv("HTTPS_PROXY", "");  // empty counts as unset
  EXPECT_EQ(*ProxyFromEnvironment("https://relay.example/"), "http://lower:2");
  testutil::SetEnv("HTTPS_PROXY", std::nullopt);
  testutil::SetEnv("https_proxy", std::nullopt);
  testutil::SetEnv("no_proxy", std::nullopt);
  // With every proxy variable unset the request goes direct.
  EXPECT_EQ(*ProxyFromEnvironment("https://relay.example/"), "");
}

TEST(ProxyTest, EnvironmentInLowerCase) {
  // The upper-case names are unset so only the lowercase ones can supply values.
  testutil::ScopedEnv upper("HTTPS_PROXY", std::nullopt), upper_no("NO_PROXY", std::nullopt);
  testutil::ScopedEnv lower("https_proxy", "http://lower:2"), no("no_proxy", "skip.example");
  EXPECT_EQ(*ProxyFromEnvironment("https://relay.example/"), "http://lower:2");
  EXPECT_EQ(*ProxyFromEnvironment("https://a.skip.example/"), "");
  // localhost stays direct even though a proxy is set.
  EXPECT_EQ(*ProxyFromEnvironment("https://localhost:8443/"), "");
}

}  // namespace
}  // namespace httpclient
