// The Windows adapter table against what the system's ipconfig reports (under Wine in
// this project's tests).
#include <gtest/gtest.h>

#include "base/strings.h"
#include "lan/addrs.h"
#include "lan/detail/addrs.h"
#include "platform/syscmd.h"

namespace lan::detail {
namespace {

TEST(WindowsAdaptersTest, TableNamesTheAdaptersIpconfigShows) {
  AdapterTable table = SystemAdapterTable();
  AdapterReply r = table(kAdapterFlags, kAdapterBufferStart);
  if (r.status == AdapterStatus::kBufferOverflow) r = table(kAdapterFlags, r.size_needed);
  ASSERT_EQ(r.status, AdapterStatus::kOk);
  ASSERT_FALSE(r.adapters.empty());
  // A tiny buffer is answered with the size the table needs.
  AdapterReply small = table(kAdapterFlags, 16);
  EXPECT_EQ(small.status, AdapterStatus::kBufferOverflow);
  EXPECT_GT(small.size_needed, 16u);

  auto ip = platform::execRunner("ipconfig", {"/all"});
  ASSERT_FALSE(ip.err) << ip.err.text();
  int seen = 0;
  for (const auto& a : r.adapters) {
    EXPECT_TRUE(a.ipv4_index != 0 || a.ipv6_index != 0) << a.friendly_name;
    if (a.friendly_name.empty()) continue;
    // ipconfig titles each adapter with its friendly name.
    if (ip.out.find(a.friendly_name) != std::string::npos) ++seen;
  }
  EXPECT_GT(seen, 0) << ip.out;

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
