// What the responder answers: the records of its services on one interface, and the
// pure rules that turn a query into a reply (kept apart from the sockets so they can be
// checked directly).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mdns/dns.h"
#include "mdns/ip.h"
#include "mdns/responder.h"

namespace mdns::detail {

inline constexpr uint16_t kPort = 5353;
// Record lifetimes: host-bound records (SRV, addresses) live 2 minutes, the others
// 75 minutes, so a vanished host drops out of caches quickly.
inline constexpr uint32_t kHostTTL = 120;
inline constexpr uint32_t kOtherTTL = 4500;
// Replies to queries from other ports than 5353 (simple DNS tools) must not let them
// cache for long, since they will not see our later updates.
inline constexpr uint32_t kLegacyTTL = 10;

// Checks that a service can be published: valid labels, a port, short TXT entries.
base::Result<void> Validate(const Service& svc);

// The records of one service, host addresses excluded: the service-type enumeration PTR,
// the instance PTR, SRV and TXT.
struct ServiceRecords {
  Record enumeration;
  Record ptr;
  Record srv;
  Record txt;
};
ServiceRecords RecordsOf(const Service& svc, const std::string& host);

// Every record answered on one interface: the services' records, then A and AAAA
// records of the host for that interface's own addresses only.
std::vector<Record> Zone(const std::vector<ServiceRecords>& services, const std::string& host,
                         const std::string& domain, const std::vector<IpAddr>& addrs);

// The records that end with the responder: the ones that belong to its services alone
// (instance PTR, SRV, TXT), with TTL 0. The enumeration and host records are shared
// with other responders and are left to expire.
std::vector<Record> Goodbye(const std::vector<ServiceRecords>& services);

// True when a query from src may be answered on an interface with these addresses:
// src is link-local or inside one of the interface's networks.
bool OnLink(const IpAddr& src, const std::vector<IpPrefix>& iface);

enum class ReplyKind { kMulticast, kUnicast, kLegacy };

// The reply to a query received from `src_port` on an interface whose records are
// `zone`, or nothing when no question is ours. `direct` says the query was sent to our
// own address rather than to the group. Known answers the querier already holds with at
// least half their lifetime left are not repeated. The kind says where to send it:
// legacy for queries from a port other than 5353 (back to the sender, with the query's
// ID and questions, short TTLs and no cache-flush bits), unicast for a direct query or
// when every question asked for a unicast reply, multicast otherwise.
struct Reply {
  ReplyKind kind = ReplyKind::kMulticast;
  Message message;
};
std::optional<Reply> Respond(const Message& query, uint16_t src_port, bool direct,
                             const std::vector<Record>& zone);

// An unsolicited response holding the records.
Message Unsolicited(std::vector<Record> records);

}  // namespace mdns::detail
