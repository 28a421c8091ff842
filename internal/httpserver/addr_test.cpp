/*
 * Checks the address helpers against tables of text addresses: which ones IsLocalAddr counts as
 * local, which ones Parse refuses, and how String prints the rest. It also checks how FromSockaddr
 * reads AF_INET6 and AF_INET structures into printable peers. Last, it checks that LocalOnly
 * admits local peers and calls its callback once for each peer it refuses.
 */
#include "httpserver/addr.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace httpserver {
namespace {

TEST(IsLocalAddrTest, Ranges) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"169.254.10.1", true},
      {"169.253.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fc00::1", true},
      {"fdff:1234::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.20", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:100.64.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"fe80::1%lo", true},
  };
  // ASSERT stops at the first address Parse refuses, since dereferencing it would be invalid.
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(IsLocalAddr(*ip), c.local) << c.ip;
  }
}

// A null shown value means Parse must refuse the text. Uppercase, fully written IPv6 comes back in
// its shortest lowercase form.
TEST(IPTest, ParseAndShow) {
  struct Case {
    const char* in;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},  // mapped peers show as IPv4
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1.2.3", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"fe80::1%", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    if (!c.shown) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.shown);
  }
}

TEST(PeerAddrTest, FromSockaddr) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(4000);
  // Setting only bytes 10 to 15 on a zeroed structure builds ::ffff:192.168.1.20. It must come
  // back unmapped, without brackets, and count as local.
  in6.sin6_addr.s6_addr[10] = 0xff;
  in6.sin6_addr.s6_addr[11] = 0xff;
  in6.sin6_addr.s6_addr[12] = 192;
  in6.sin6_addr.s6_addr[13] = 168;
  in6.sin6_addr.s6_addr[14] = 1;
  in6.sin6_addr.s6_addr[15] = 20;
  auto p = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in6));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "192.168.1.20:4000");
  EXPECT_TRUE(IsLocalAddr(p->ip));

  in6.sin6_addr = in6addr_loopback;
  p = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in6));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "[::1]:4000");

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = htonl(0x64400001);  // 100.64.0.1
  p = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "100.64.0.1:80");
}

TEST(LocalOnlyTest, CallsBackForEachRefusal) {
  std::vector<std::string> refused;
  PeerFilter f = LocalOnly([&](const PeerAddr& p) { refused.push_back(p.String()); });
  EXPECT_TRUE(f({*IP::Parse("192.168.1.20"), 1}));
  EXPECT_FALSE(f({*IP::Parse("100.64.0.1"), 2}));
  EXPECT_FALSE(f({*IP::Parse("2001:db8::1"), 3}));
  EXPECT_EQ(refused, (std::vector<std::string>{"100.64.0.1:2", "[2001:db8::1]:3"}));
  // Without a callback it still refuses.
  EXPECT_FALSE(LocalOnly()({*IP::Parse("8.8.8.8"), 4}));
}

}  // namespace
}  // namespace httpserver
