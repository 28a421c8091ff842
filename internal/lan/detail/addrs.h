// The rules behind LocalAddrs, apart from the system calls: interface kinds, word
// lists, the adapter table of Windows behind a replaceable call, and the ranking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/interfaces.h"

namespace lan::detail {

// What the adapter table says about one interface. An interface the table does not
// describe has every field empty or false.
struct IfaceInfo {
  std::string desc;  // the adapter's description, a space, its friendly name
  bool tunnel = false;
  bool is_virtual = false;
  bool has_gateway = false;
  bool known = false;
};

// Interface kinds, best first.
inline constexpr int kAdapterWithGateway = 0;
inline constexpr int kAdapterNoGateway = 1;
inline constexpr int kVirtual = 2;
inline constexpr int kTunnel = 3;

std::span<const std::string_view> TunnelWords();
std::span<const std::string_view> VirtualWords();

// True when the lower-cased text holds one of the words; "tun", "wg" and "ppp" only
// count at the start of the text (they are too short to trust elsewhere).
bool HasWord(std::string_view text, std::span<const std::string_view> words);

int IfaceKind(const mdns::Interface& iface, const IfaceInfo& info);

// One address offered to phones.
struct Cand {
  std::string hp;
  int kind = 0;
  bool v6 = false;
};

// The ranking of LocalAddrs over listed interfaces and their adapter details (keyed
// by interface index).
std::vector<std::string> RankAddrs(std::span<const mdns::Interface> ifaces,
                                   const std::map<int, IfaceInfo>& details, int port, int n);

// ---- the Windows adapter table ------------------------------------------------

// Flags of the adapter query: skip anycast and multicast addresses, include gateways.
inline constexpr uint32_t kAdapterFlags = 134;
inline constexpr uint32_t kAdapterBufferStart = 16384;
inline constexpr int kAdapterCalls = 3;
// Interface types of the adapter table.
inline constexpr uint32_t kIfTypePPP = 23;
inline constexpr uint32_t kIfTypePropVirtual = 53;
inline constexpr uint32_t kIfTypeTunnel = 131;

struct AdapterRecord {
  std::string description;
  std::string friendly_name;
  uint32_t if_type = 0;
  uint32_t ipv4_index = 0;
  uint32_t ipv6_index = 0;
  bool has_gateway = false;
};

enum class AdapterStatus { kOk, kBufferOverflow, kFailed };

struct AdapterReply {
  AdapterStatus status = AdapterStatus::kFailed;
  uint32_t size_needed = 0;  // with kBufferOverflow
  std::vector<AdapterRecord> adapters;
};

// One call of the adapter query with the given flags and buffer size.
using AdapterTable = std::function<AdapterReply(uint32_t flags, uint32_t buffer_size)>;

// Records by interface index from the adapters (under both of an adapter's indexes).
std::map<int, IfaceInfo> DetailsFromAdapters(std::span<const AdapterRecord> adapters);
// Asks the table, growing the buffer as it asks, at most three calls; any failure
// gives no details at all.
std::map<int, IfaceInfo> IfaceDetails(const AdapterTable& table);
// This system's table. Linux has none: the query answers an empty list, and every
// interface is judged by its flags, name and hardware address.
AdapterTable SystemAdapterTable();

}  // namespace lan::detail
