// The Windows adapter table against what the system's ipconfig reports (under Wine in
// this project's tests).
#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "base/unicode.h"
#include "lan/addrs.h"
#include "lan/detail/addrs.h"
#include "platform/syscmd.h"

namespace lan::detail {
namespace {

TEST(WindowsAdaptersTest, TableNamesTheAdaptersIpconfigShows) {
  AdapterTable table = SystemAdapterTable();
  AdapterReply r = table(kAdapterFlags, kAdapterBufferStart);
  // One retry at the size the table named covers a host whose adapter list outgrows the starting
  // buffer.
  if (r.status == AdapterStatus::kBufferOverflow) r = table(kAdapterFlags, r.size_needed);
  ASSERT_EQ(r.status, AdapterStatus::kOk);
  ASSERT_FALSE(r.adapters.empty());
  // A tiny buffer is answered with the size the table needs.
  AdapterReply small = table(kAdapterFlags, 16);
  EXPECT_EQ(small.status, AdapterStatus::kBufferOverflow);
  EXPECT_GT(small.size_needed, 16u);

  auto ip = platform::execRunner("ipconfig", {"/all"});
  ASSERT_FALSE(ip.err) << ip.err.text();
  // ipconfig titles each adapter "<kind> adapter <friendly name>" and lists its
  // description and default gateway below.
  struct shown {
    std::string description, gateway;
  };
  std::map<std::string, shown> by_name;
  std::string current;
  for (auto line : base::Split(ip.out, "\n")) {
    std::string_view l = base::TrimSpace(line);
    // A title line contains " adapter " and starts unindented in the raw line, while the detail
    // lines below it are indented. The 9 skips " adapter " itself, so the friendly name starts
    // right after it.
    if (size_t at = l.find(" adapter "); at != std::string_view::npos && line[0] != ' ') {
      current = std::string(base::TrimSpace(l.substr(at + 9)));
      if (current.ends_with(":")) current.pop_back();
      // Touching the map records the adapter even when ipconfig lists no description or gateway
      // under it.
      by_name[current];
      continue;
    }
    // Detail lines read "<label> . . . : <value>", so the value starts after " : ".
    size_t colon = l.find(" : ");
    if (current.empty() || colon == std::string_view::npos) continue;
    std::string value(base::TrimSpace(l.substr(colon + 3)));
    if (l.starts_with("Description")) by_name[current].description = value;
    if (l.starts_with("Default gateway")) by_name[current].gateway = value;
  }
  ASSERT_FALSE(by_name.empty()) << ip.out;
  int matched = 0;
  for (const auto& a : r.adapters) {
    // An adapter with both indexes zero would give DetailsFromAdapters nothing to key on.
    EXPECT_TRUE(a.ipv4_index != 0 || a.ipv6_index != 0) << a.friendly_name;
    auto it = by_name.find(a.friendly_name);
    if (it == by_name.end()) continue;
    ++matched;
    EXPECT_EQ(a.description, it->second.description) << a.friendly_name;
    EXPECT_EQ(a.has_gateway, !it->second.gateway.empty()) << a.friendly_name;
  }
  // Every adapter ipconfig titled must be found by friendly name. Table adapters that ipconfig
  // does not show are skipped above and do not count.
  EXPECT_EQ(matched, static_cast<int>(by_name.size())) << ip.out;

  // Each entry comes from a table record through DetailsFromAdapters, so it is marked known and
  // keyed by a nonzero index.
  auto details = IfaceDetails(table);
  EXPECT_FALSE(details.empty());
  for (const auto& [index, info] : details) {
    EXPECT_TRUE(info.known);
    EXPECT_GT(index, 0);
  }
}

TEST(WindowsAdaptersTest, LocalAddressesArePrivateHostPorts) {
  auto addrs = LocalAddrs(47820, 16);
  ASSERT_TRUE(addrs) << addrs.error().text();
  for (const auto& hp : *addrs) {
    EXPECT_TRUE(hp.ends_with(":47820")) << hp;
    EXPECT_FALSE(hp.starts_with("127.")) << hp;
  }
}

}  // namespace
}  // namespace lan::detail
