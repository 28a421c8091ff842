// Address texts and classification.
#include "mdns/ip.h"

#include <gtest/gtest.h>

namespace mdns {
namespace {

IpAddr P(const char* s) {
  auto a = IpAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(IpAddr{});
}

TEST(IpTest, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"FD12:0:0:0:0:0:0:5", "fd12::5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},              // the longer run
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},         // single zero groups stay
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::0001:0abc", "fe80::1:abc"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:0:1::", "0:0:1::"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(P(c.in).String(), c.want) << c.in;
  EXPECT_FALSE(IpAddr::Parse("192.168.1"));
  EXPECT_FALSE(IpAddr::Parse("fd12::5/64"));
  EXPECT_FALSE(IpAddr::Parse(""));
}

TEST(IpTest, Classes) {
  struct Case {
    const char* addr;
    bool priv, link_local, loopback;
  } cases[] = {
      {"10.0.0.1", true, false, false},     {"10.255.255.255", true, false, false},
      {"172.16.0.1", true, false, false},   {"172.31.255.254", true, false, false},
      {"172.15.0.1", false, false, false},  {"172.32.0.1", false, false, false},
      {"192.168.1.20", true, false, false}, {"192.169.0.1", false, false, false},
      {"169.254.3.4", false, true, false},  {"127.0.0.1", false, false, true},
      {"8.8.8.8", false, false, false},     {"fd12::5", true, false, false},
      {"fc00::1", true, false, false},      {"fe00::1", false, false, false},
      {"fe80::1", false, true, false},      {"febf::1", false, true, false},
      {"fec0::1", false, false, false},     {"::1", false, false, true},
      {"2001:db8::1", false, false, false},
  };
  for (const auto& c : cases) {
    IpAddr a = P(c.addr);
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.addr;
    EXPECT_EQ(a.IsLinkLocal(), c.link_local) << c.addr;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.addr;
  }
}

TEST(IpTest, UnmapTurnsMappedIntoIPv4Only) {
  EXPECT_EQ(P("::ffff:192.168.1.2").Unmap(), P("192.168.1.2"));
  EXPECT_TRUE(P("::ffff:192.168.1.2").Unmap().IsPrivate());
  EXPECT_EQ(P("fd12::5").Unmap(), P("fd12::5"));
  EXPECT_EQ(P("::192.168.1.2").Unmap(), P("::192.168.1.2"));  // compatible form stays
}

TEST(IpTest, PrefixContains) {
  struct Case {
    const char* net;
    int bits;
    const char* addr;
    bool in;
  } cases[] = {
      {"192.168.77.1", 24, "192.168.77.200", true},
      {"192.168.77.1", 24, "192.168.78.1", false},
      {"10.1.2.3", 8, "10.200.0.1", true},
      {"172.20.0.1", 12, "172.31.0.1", true},
      {"172.20.0.1", 12, "172.32.0.1", false},
      {"192.168.77.1", 25, "192.168.77.127", true},
      {"192.168.77.1", 25, "192.168.77.128", false},
      {"192.168.77.1", 32, "192.168.77.1", true},
      {"192.168.77.1", 0, "8.8.8.8", true},
      {"192.168.77.1", 24, "fd00::1", false},
      {"fd12::1", 64, "fd12::9", true},
      {"fd12::1", 64, "fd12:0:0:1::9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((IpPrefix{P(c.net), c.bits}.Contains(P(c.addr))), c.in)
        << c.net << "/" << c.bits << " " << c.addr;
  }
}

}  // namespace
}  // namespace mdns
