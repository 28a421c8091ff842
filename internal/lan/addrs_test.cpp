// Address ranking for phones: word rules, interface kinds, the adapter table, and the
// real interface listing checked against `ip` in a namespace of our own.
#include "lan/addrs.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "lan/detail/addrs.h"
#include "lan/netns_test_util.h"

namespace lan::detail {
namespace {

using V = std::vector<std::string>;

// Takes a well-formed "addr/bits" text.
mdns::IpPrefix Pfx(const char* cidr) {
  auto [addr, bits, found] = base::Cut(cidr, "/");
  return {*mdns::IpAddr::Parse(addr), std::stoi(std::string(bits))};
}

// Builds an up, multicast interface. With hw it gets a hardware address whose last byte is the
// index, so an undescribed interface ranks as an adapter; without hw it falls to a tunnel.
mdns::Interface If(int index, std::string name, std::vector<const char*> addrs, bool hw = true) {
  mdns::Interface i;
  i.index = index;
  i.name = std::move(name);
  i.up = true;
  i.multicast = true;
  if (hw) i.hardware_addr = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(index)};
  for (const char* a : addrs)
    i.addrs.push_back(Pfx(a));
  return i;
}

// Marks the interface as known to the adapter table, so IfaceKind decides by desc and the flags
// rather than by the hardware address.
IfaceInfo Known(std::string desc, bool gateway, bool tunnel = false, bool is_virtual = false) {
  return IfaceInfo{std::move(desc), tunnel, is_virtual, gateway, true};
}

// Each text is checked against both word lists, so each case also states that the other list does
// not match.
TEST(AddrsTest, Words) {
  struct Case {
    const char* text;
    bool tunnel, is_virtual;
  } cases[] = {
      {"tun0", true, false},
      {"TUN0", true, false},
      {"Fortune", false, false},  // "tun" only counts at the start
      {"wg0", true, false},
      {"eth-wg", false, false},
      {"ppp0", true, false},
      {"my ppp link", false, false},
      {"WireGuard Tunnel", true, false},
      {"Intel(R) Wi-Fi 6 AX201 Wi-Fi", false, false},
      {"TAP-Windows Adapter V9", true, false},
      {"ZeroTier One [abc]", true, false},
      {"vEthernet (WSL)", false, true},
      {"Hyper-V Virtual Ethernet Adapter", false, true},
      {"veth3a2b", false, true},
      {"br-1f2e3d", false, true},
      {"br0", false, false},  // a NAS's main bridge has no dash
      {"Bluetooth Device (Personal Area Network)", false, true},
      {"ÉCRAN VIRTUALBOX", false, true},  // Unicode lower case
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasWord(c.text, TunnelWords()), c.tunnel) << c.text;
    EXPECT_EQ(HasWord(c.text, VirtualWords()), c.is_virtual) << c.text;
  }
  // Pins the list sizes, so a word added or removed shows up here.
  EXPECT_EQ(TunnelWords().size(), 19u);
  EXPECT_EQ(VirtualWords().size(), 14u);
}

TEST(AddrsTest, Kinds) {
  // p2p has a hardware address and a plain name, so only its point-to-point flag can make it a
  // tunnel.
  mdns::Interface p2p = If(1, "eth0", {});
  p2p.point_to_point = true;
  struct Case {
    const char* what;
    mdns::Interface iface;
    IfaceInfo info;
    int kind;
  } cases[] = {
      {"table says tunnel", If(1, "eth0", {}), Known("Ethernet", true, true), kTunnel},
      {"point to point", p2p, {}, kTunnel},
      {"tunnel name", If(1, "wg0", {}), {}, kTunnel},
      {"tunnel description", If(1, "{GUID}", {}), Known("WireGuard Tunnel wg", true), kTunnel},
      {"tunnel beats virtual", If(1, "x", {}), Known("Hyper-V VPN", true, false, true), kTunnel},
      {"table says virtual", If(1, "x", {}), Known("Adapter", true, false, true), kVirtual},
      {"virtual name", If(1, "docker0", {}), {}, kVirtual},
      {"virtual description", If(1, "x", {}), Known("VMware Network Adapter VMnet8", false),
       kVirtual},
      {"undescribed with hardware address", If(1, "enp3s0", {}), {}, kAdapterWithGateway},
      {"undescribed without hardware address", If(1, "sit1", {}, false), {}, kTunnel},
      {"adapter with gateway", If(1, "x", {}), Known("Realtek Ethernet", true),
       kAdapterWithGateway},
      {"adapter without gateway", If(1, "x", {}, false), Known("Realtek Ethernet", false),
       kAdapterNoGateway},
  };
  // Cases with {} info are undescribed, so name words and the hardware address decide their kind.
  for (const auto& c : cases)
    EXPECT_EQ(IfaceKind(c.iface, c.info), c.kind) << c.what;
}

TEST(AddrsTest, Ranking) {
  // Descriptions in the form DetailsFromAdapters builds (description, space, friendly name), keyed
  // by the indexes of pc below.
  std::map<int, IfaceInfo> windows = {
      {11, Known("Intel Wi-Fi 6 AX201 Wi-Fi", true)},
      {12, Known("Hyper-V Virtual Ethernet Adapter vEthernet (Default Switch)", false)},
      {13, Known("WireGuard Tunnel wg-home", false)},
  };
  // The VPN is listed first, so the expected order shows sorting by kind rather than by listing
  // order.
  std::vector<mdns::Interface> pc = {If(13, "{vpn}", {"10.8.0.2/24"}),
                                     If(12, "{switch}", {"172.20.0.1/20"}),
                                     If(11, "{wifi}", {"192.168.1.20/24"})};

  // down fails the up test and lo the loopback test, although both hold private addresses.
  mdns::Interface down = If(5, "eth1", {"192.168.9.9/24"});
  down.up = false;
  mdns::Interface lo = If(1, "lo", {"127.0.0.1/8", "10.1.1.1/32"});
  lo.loopback = true;

  struct Case {
    const char* what;
    std::vector<mdns::Interface> ifaces;
    std::map<int, IfaceInfo> details;
    int n;
    V want;
  } cases[] = {
      {"adapter, then virtual; the VPN dropped", pc, windows, 8,
       V{"192.168.1.20:47820", "172.20.0.1:47820"}},
      {"only a VPN", {If(13, "{vpn}", {"10.8.0.2/24"})}, windows, 8, V{"10.8.0.2:47820"}},
      {"IPv6 unique-local after every IPv4",
       {If(2, "eth0", {"fd12::5/64", "192.168.1.20/24"}), If(3, "veth0", {"172.17.0.1/16"})},
       {},
       8,
       V{"192.168.1.20:47820", "172.17.0.1:47820", "[fd12::5]:47820"}},
      {"never link-local, public or loopback",
       {If(2, "eth0",
           {"169.254.3.4/16", "fe80::1/64", "8.8.8.8/24", "2001:db8::1/64", "::1/128",
            "127.0.0.2/8", "192.168.1.2/24"})},
       {},
       8,
       V{"192.168.1.2:47820"}},
      {"IPv4-mapped addresses in their IPv4 form",
       {If(2, "eth0", {"::ffff:192.168.4.4/120"})},
       {},
       8,
       V{"192.168.4.4:47820"}},
      {"down and loopback interfaces skipped",
       {down, lo, If(6, "eth2", {"10.0.0.6/8"})},
       {},
       8,
       V{"10.0.0.6:47820"}},
      {"equal kinds keep their order",
       {If(2, "eth0", {"192.168.1.9/24", "10.0.0.9/8"}), If(3, "eth1", {"172.16.0.9/12"})},
       {},
       8,
       V{"192.168.1.9:47820", "10.0.0.9:47820", "172.16.0.9:47820"}},
      {"nothing private", {If(2, "eth0", {"203.0.113.5/24"})}, {}, 8, V{}},
      {"n = 0", pc, windows, 0, V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RankAddrs(c.ifaces, c.details, 47820, c.n), c.want) << c.what;

  // Twelve addresses of equal kind: n = 8 cuts the list after the eighth, and n = 16 returns all
  // twelve in listing order.
  std::vector<mdns::Interface> many;
  V all;
  for (int i = 0; i < 12; ++i) {
    std::string a = "192.168.1." + std::to_string(10 + i);
    many.push_back(If(2 + i, "eth" + std::to_string(i), {(a + "/24").c_str()}));
    all.push_back(a + ":47820");
  }
  auto eight = RankAddrs(many, {}, 47820, 8);
  EXPECT_EQ(eight, V(all.begin(), all.begin() + 8));
  EXPECT_EQ(RankAddrs(many, {}, 47820, 16), all);
}

TEST(AddrsTest, AdapterTable) {
  // The four records carry five distinct nonzero indexes, 11 (used twice), 13, 14, 12 and 22,
  // hence five entries below.
  std::vector<AdapterRecord> adapters = {
      {"Intel Wi-Fi", "Wi-Fi", 71, 11, 11, true},
      {"WireGuard Tunnel", "wg-home", kIfTypeTunnel, 13, 0, false},
      {"Dial-up", "PPP", kIfTypePPP, 0, 14, false},
      {"Hyper-V Virtual Ethernet Adapter", "vEthernet", kIfTypePropVirtual, 12, 22, false},
  };
  auto d = DetailsFromAdapters(adapters);
  ASSERT_EQ(d.size(), 5u);
  // desc joins the description and the friendly name with one space.
  EXPECT_EQ(d[11].desc, "Intel Wi-Fi Wi-Fi");
  EXPECT_TRUE(d[11].has_gateway && d[11].known && !d[11].tunnel && !d[11].is_virtual);
  EXPECT_TRUE(d[13].tunnel);
  EXPECT_TRUE(d[14].tunnel);
  EXPECT_TRUE(d[12].is_virtual && d[22].is_virtual);
  // Zero indexes never become keys.
  EXPECT_FALSE(d.contains(0));

  struct Case {
    const char* what;
    std::vector<AdapterReply> replies;
    std::vector<uint32_t> sizes;  // buffer sizes asked, in order
    size_t details;
  } cases[] = {
      {"first call", {{AdapterStatus::kOk, 0, adapters}}, {16384}, 5},
      {"grows as asked",
       {{AdapterStatus::kBufferOverflow, 30000, {}}, {AdapterStatus::kOk, 0, adapters}},
       {16384, 30000},
       5},
      {"third overflow gives nothing",
       {{AdapterStatus::kBufferOverflow, 30000, {}},
        {AdapterStatus::kBufferOverflow, 40000, {}},
        {AdapterStatus::kBufferOverflow, 50000, {}},
        {AdapterStatus::kOk, 0, adapters}},
       {16384, 30000, 40000},
       0},
      {"failure gives nothing", {{AdapterStatus::kFailed, 0, adapters}}, {16384}, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> sizes;
    size_t call = 0;
    // The fake checks the flags and records every buffer size asked, answering the scripted
    // replies in order. In the third case at() would throw if IfaceDetails made a fourth call.
    auto got = IfaceDetails([&](uint32_t flags, uint32_t size) {
      // Pins the value of kAdapterFlags that IfaceDetails passes on.
      EXPECT_EQ(flags, 134u);
      sizes.push_back(size);
      return c.replies.at(call++);
    });
    EXPECT_EQ(got.size(), c.details) << c.what;
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
  // Only Windows has an adapter table (lan_windows_test reads the system's).
  if (!testutil::kWindows) {
    // Off Windows the table answers kOk with no adapters, which gives an empty map.
    EXPECT_TRUE(IfaceDetails(SystemAdapterTable()).empty());
  }
}

// ---- against the system, in a namespace ---------------------------------------

class AddrsNetnsTest : public ::testing::Test {
 protected:
  // Skips rather than fails when network namespaces cannot be made or no tun device can be created
  // here. Any other setup error fails the test.
  void SetUp() override {
    QB_REQUIRE_PROGRAM("ip");
    QB_REQUIRE_PROGRAM("nsenter");
    auto ns = netns::NetNs::Make();
    if (!ns) GTEST_SKIP() << "network namespaces unavailable: " << ns.error().text();
    ns_ = std::move(*ns);
    // A real-looking adapter and its virtual peer, a bridge, a tun device, and an
    // interface that is down; no automatic IPv6 addresses, so the lists are stable.
    auto setup = [&]() -> base::Result<void> {
      QB_RETURN_IF_ERROR(
          ns_->Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "veth-peer"}));
      QB_RETURN_IF_ERROR(ns_->Ip({"link", "add", "br-test", "type", "bridge"}));
      QB_RETURN_IF_ERROR(
          ns_->Ip({"link", "add", "idle0", "type", "veth", "peer", "name", "idle1"}));
      // A tun failure is kept aside rather than returned, so SetUp can skip instead of fail on
      // hosts that cannot make tun devices.
      auto tun = ns_->Ip({"tuntap", "add", "dev", "tun7", "mode", "tun"});
      if (!tun) {
        tun_error_ = tun.error().text();
        return {};
      }
      for (const char* dev : {"lan0", "veth-peer", "br-test", "idle0", "tun7"}) {
        // addrgenmode none stops the kernel from adding IPv6 link-local addresses of its own, so
        // the address lists hold only what is set below.
        QB_RETURN_IF_ERROR(ns_->Ip({"link", "set", "dev", dev, "addrgenmode", "none"}));
      }
      // lan0 gets one private, one public and one link-local IPv4 address, so the ranking must
      // keep only the private one.
      for (auto [addr, dev] : {std::pair{"192.168.50.2/24", "lan0"},
                               {"203.0.113.5/24", "lan0"},
                               {"169.254.10.2/16", "lan0"},
                               {"172.20.0.1/16", "veth-peer"},
                               {"10.0.5.1/24", "br-test"},
                               {"192.168.60.1/24", "idle0"},
                               {"10.8.0.2/24", "tun7"}}) {
        QB_RETURN_IF_ERROR(ns_->Ip({"addr", "add", addr, "dev", dev}));
      }
      // An address under a label of its own still belongs to its interface.
      QB_RETURN_IF_ERROR(
          ns_->Ip({"addr", "add", "192.168.50.3/24", "dev", "lan0", "label", "lan0:1"}));
      for (auto [addr, dev] :
           {std::pair{"fd12::5/64", "lan0"}, {"fe80::5/64", "lan0"}, {"2001:db8::5/64", "lan0"}}) {
        // nodad skips duplicate address detection, so the IPv6 addresses are not left tentative
        // when the listing runs.
        QB_RETURN_IF_ERROR(ns_->Ip({"-6", "addr", "add", addr, "dev", dev, "nodad"}));
      }
      for (const char* dev : {"lan0", "veth-peer", "br-test", "tun7"}) {
        QB_RETURN_IF_ERROR(ns_->Ip({"link", "set", "dev", dev, "up"}));
      }
      return {};
    };
    auto r = setup();
    ASSERT_TRUE(r) << r.error().text();
    if (!tun_error_.empty()) GTEST_SKIP() << "cannot make a tun device here: " << tun_error_;
  }

  // Runs fn in a thread inside the namespace.
  template <class F>
  void InNs(F fn) {
    // A fresh thread enters the namespace, so the test's own thread stays where it was. The join
    // makes fn's writes visible to the caller.
    std::thread t([&] {
      auto in = ns_->Enter();
      ASSERT_TRUE(in) << in.error().text();
      fn();
    });
    t.join();
  }

  std::unique_ptr<netns::NetNs> ns_;
  std::string tun_error_;
};

// Gives lower-case, colon-separated hex, the form ip prints for link addresses. An empty vector
// gives an empty text.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b)
    out += (out.empty() ? "" : ":") + base::Sprintf("%02x", c);
  return out;
}

// Compares ListInterfaces, run inside the namespace, with ip's JSON output field by field.
TEST_F(AddrsNetnsTest, InterfacesMatchIp) {
  auto ip = ns_->Run({"ip", "-j", "addr", "show"});
  ASSERT_EQ(ip.exit_code, 0) << ip.err;
  auto json = base::ParseJSON(ip.out);
  ASSERT_TRUE(json) << ip.out;
  base::Result<std::vector<mdns::Interface>> listed;
  InNs([&] { listed = mdns::ListInterfaces(); });
  ASSERT_TRUE(listed) << listed.error().text();
  // Interfaces are paired by position, so both listings must come in the same order.
  ASSERT_EQ(listed->size(), json->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    const auto& got = (*listed)[i];
    const auto& want = (*json)[i];
    SCOPED_TRACE(got.name);
    EXPECT_EQ(got.index, want["ifindex"].get<int>());
    EXPECT_EQ(got.name, want["ifname"].get<std::string>());
    auto has_flag = [&](const char* f) {
      for (const auto& x : want["flags"]) {
        if (x.get<std::string>() == f) return true;
      }
      return false;
    };
    EXPECT_EQ(got.up, has_flag("UP"));
    EXPECT_EQ(got.loopback, has_flag("LOOPBACK"));
    EXPECT_EQ(got.point_to_point, has_flag("POINTOPOINT"));
    EXPECT_EQ(got.multicast, has_flag("MULTICAST"));
    std::string hw = want.contains("address") ? want["address"].get<std::string>() : "";
    // ip shows an all-zero link address for devices without one, while ListInterfaces leaves
    // hardware_addr empty for them.
    if (hw == "00:00:00:00:00:00") hw = "";
    EXPECT_EQ(Hex(got.hardware_addr), hw);
    V want_addrs, got_addrs;
    // Every address is compared, link-local and public ones included, in ip's order, because
    // ListInterfaces does no filtering.
    for (const auto& a : want["addr_info"]) {
      want_addrs.push_back(a["local"].get<std::string>() + "/" +
                           std::to_string(a["prefixlen"].get<int>()));
    }
    for (const auto& a : got.addrs)
      got_addrs.push_back(a.String());
    EXPECT_EQ(got_addrs, want_addrs);
  }
}

TEST_F(AddrsNetnsTest, LocalAddrsRanksTheNamespaceAddresses) {
  base::Result<V> got;
  // The public and link-local IPv4 addresses and the fe80:: and 2001:db8:: IPv6 addresses are
  // dropped as not private. The only IPv6 address that remains, fd12::5, comes after every IPv4
  // address.
  InNs([&] { got = LocalAddrs(47820, 16); });
  ASSERT_TRUE(got) << got.error().text();
  // lan0 is an undescribed adapter with a hardware address; veth-peer and br-test are
  // virtual by name; tun7 is a tunnel and something better exists; idle0 is down.
  EXPECT_EQ(*got, (V{"192.168.50.2:47820", "192.168.50.3:47820", "172.20.0.1:47820",
                     "10.0.5.1:47820", "[fd12::5]:47820"}));
  // n = 3 keeps the first three of the same order.
  InNs([&] { got = LocalAddrs(47820, 3); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (V{"192.168.50.2:47820", "192.168.50.3:47820", "172.20.0.1:47820"}));
}

TEST_F(AddrsNetnsTest, TunnelOnlyWhenNothingElse) {
  // With the adapter, its peer and the bridge down, tun7 holds the only private address left, so
  // the tunnel is offered.
  for (const char* dev : {"lan0", "veth-peer", "br-test"}) {
    auto r = ns_->Ip({"link", "set", "dev", dev, "down"});
    ASSERT_TRUE(r) << r.error().text();
  }
  base::Result<V> got;
  InNs([&] { got = LocalAddrs(47820, 8); });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (V{"10.8.0.2:47820"}));
}

}  // namespace
}  // namespace lan::detail
