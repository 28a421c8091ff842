// Records of the published services and the rules for answering queries.
#include "mdns/detail/zone.h"

#include <algorithm>

#include "i18n/i18n.h"

namespace mdns::detail {

namespace {

// Only the DNS length limit of 1 to 63 bytes is checked; the bytes themselves may be anything.
bool ValidLabel(std::string_view l) {
  return !l.empty() && l.size() <= 63;
}

bool ValidName(const Name& n) {
  // Starts at 1 for the terminating zero byte, and each label adds its length byte. For
  // _http._tcp.local that gives 1 + 6 + 5 + 6 = 18, well under the 255 limit.
  size_t wire = 1;
  for (const auto& l : n) {
    if (!ValidLabel(l)) return false;
    wire += 1 + l.size();
  }
  return !n.empty() && wire <= 255;
}

// For example, type "_http._tcp" in domain "local" gives the labels _http, _tcp, local.
Name TypeName(const Service& svc) {
  return Concat(NameFromDotted(svc.type), NameFromDotted(svc.domain));
}

Record Make(Name name, RData data, uint32_t ttl, bool flush) {
  Record r;
  r.name = std::move(name);
  r.data = std::move(data);
  r.ttl = ttl;
  r.cache_flush = flush;
  return r;
}

// Class must be IN or ANY, type must be equal or ANY, and names compare without regard to ASCII
// case.
bool Matches(const Question& q, const Record& r) {
  if (q.qclass != kClassIN && q.qclass != kClassANY) return false;
  if (q.qtype != type::kANY && q.qtype != r.type()) return false;
  return SameName(q.name, r.name);
}

// SameRecord ignores TTL and the cache-flush bit, so records differing only in those count as
// present.
bool Contains(const std::vector<Record>& list, const Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const Record& x) { return SameRecord(x, r); });
}

// RFC 6762 §7.1: the querier lists what it holds; skip those it holds with at least
// half of our lifetime left.
bool Known(const Message& query, const Record& r) {
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const Record& k) {
    // The product is computed in 64 bits so that doubling a large TTL cannot wrap. With our 4500,
    // a held TTL of 2250 suppresses the record (4500 >= 4500), while 2249 does not.
    return SameRecord(k, r) && static_cast<uint64_t>(k.ttl) * 2 >= r.ttl;
  });
}

}  // namespace

base::Result<void> Validate(const Service& svc) {
  if (!ValidLabel(svc.instance)) {
    return base::Fail(i18n::Errorf("mdns: nom d'instance invalide %q", svc.instance));
  }
  Name t = NameFromDotted(svc.type);
  // The type must be exactly two labels, the second being _tcp or _udp; the first must be at least
  // two bytes long and start with an underscore, as in _ipp._tcp.
  bool proto = t.size() == 2 && (t[1] == "_tcp" || t[1] == "_udp");
  if (!proto || t[0].size() < 2 || t[0][0] != '_' || !ValidName(TypeName(svc)) ||
      !ValidName(Concat({svc.instance}, TypeName(svc)))) {
    return base::Fail(i18n::Errorf("mdns: type de service invalide %q", svc.type));
  }
  if (svc.port == 0) return base::Fail(i18n::New("mdns: port de service nul"));
  // Each TXT entry is written behind a one-byte length, so it must hold 1 to 255 bytes.
  for (const auto& e : svc.txt) {
    if (e.empty() || e.size() > 255) {
      return base::Fail(i18n::Errorf("mdns: entrée TXT invalide %q", e));
    }
  }
  return {};
}

// For instance "P", type _ipp._tcp, domain local and host "box": the enumeration PTR points
// _services._dns-sd._udp.local at _ipp._tcp.local, the PTR points that at P._ipp._tcp.local, and
// the SRV targets box.local. The SRV uses the short host TTL; the SRV and TXT carry cache-flush,
// while the shared PTRs do not.
ServiceRecords RecordsOf(const Service& svc, const std::string& host) {
  Name type_name = TypeName(svc);
  Name instance = Concat({svc.instance}, type_name);
  Name target = Concat({host}, NameFromDotted(svc.domain));
  Name enumeration = Concat(NameFromDotted("_services._dns-sd._udp"), NameFromDotted(svc.domain));
  ServiceRecords out;
  out.enumeration = Make(enumeration, PTR{type_name}, kOtherTTL, false);
  out.ptr = Make(type_name, PTR{instance}, kOtherTTL, false);
  out.srv = Make(instance, SRV{0, 0, svc.port, target}, kHostTTL, true);
  out.txt = Make(instance, TXT{svc.txt}, kOtherTTL, true);
  return out;
}

std::vector<Record> Zone(const std::vector<ServiceRecords>& services, const std::string& host,
                         const std::string& domain, const std::vector<IpAddr>& addrs) {
  std::vector<Record> zone;
  // Duplicates are dropped through SameRecord, so two services of one type share a single
  // enumeration PTR, and repeated addresses appear once.
  auto add = [&](const Record& r) {
    if (!Contains(zone, r)) zone.push_back(r);
  };
  for (const auto& s : services) {
    add(s.enumeration);
    add(s.ptr);
    add(s.srv);
    add(s.txt);
  }
  // The host name belongs to the system: no cache-flush bit, so the addresses other
  // responders give for it stay in caches beside ours.
  Name host_name = Concat({host}, NameFromDotted(domain));
  for (const auto& a : addrs) {
    if (!a.v6) {
      A rec;
      // The IPv4 address is taken as the first four bytes of b.
      std::copy_n(a.b.begin(), 4, rec.addr.begin());
      add(Make(host_name, rec, kHostTTL, false));
    }
  }
  for (const auto& a : addrs) {
    if (a.v6) add(Make(host_name, AAAA{a.b}, kHostTTL, false));
  }
  return zone;
}

std::vector<Record> Goodbye(const std::vector<ServiceRecords>& services) {
  std::vector<Record> out;
  for (const auto& s : services) {
    for (const Record* r : {&s.ptr, &s.srv, &s.txt}) {
      Record g = *r;
      // A TTL of 0 tells caches to remove the record at once.
      g.ttl = 0;
      out.push_back(std::move(g));
    }
  }
  return out;
}

bool OnLink(const IpAddr& src, const std::vector<IpPrefix>& iface) {
  // A link-local source is always accepted; any other source must lie inside one of the
  // interface's prefixes.
  if (src.IsLinkLocal()) return true;
  return std::any_of(iface.begin(), iface.end(),
                     [&](const IpPrefix& p) { return p.Contains(src); });
}

std::optional<Reply> Respond(const Message& query, uint16_t src_port, bool direct,
                             const std::vector<Record>& zone) {
  // Only queries are answered: responses and any nonzero opcode are ignored.
  if ((query.flags & kFlagResponse) != 0 || (query.flags & kOpcodeMask) != 0) return std::nullopt;
  std::vector<Record> answers;
  // With no questions this starts false, so such a query can never count as all-unicast.
  bool all_unicast = !query.questions.empty();
  for (const auto& q : query.questions) {
    all_unicast = all_unicast && q.unicast_response;
    // Every question is checked against every zone record; a record matched by several questions
    // appears once.
    for (const auto& r : zone) {
      if (Matches(q, r) && !Known(query, r) && !Contains(answers, r)) answers.push_back(r);
    }
  }
  if (answers.empty()) return std::nullopt;

  // RFC 6763 §12: with a PTR, the SRV and TXT it points to; with an SRV, the target's
  // addresses. Additions never repeat an answer.
  std::vector<Record> additionals;
  auto add_named = [&](const Name& name, std::initializer_list<uint16_t> types) {
    for (const auto& r : zone) {
      if (!SameName(r.name, name)) continue;
      if (std::find(types.begin(), types.end(), r.type()) == types.end()) continue;
      // Records the querier already holds are left out of the additionals as well as the answers.
      if (Contains(answers, r) || Contains(additionals, r) || Known(query, r)) continue;
      additionals.push_back(r);
    }
  };
  // Hosts whose addresses go along: targets of answered SRVs, and of the SRVs an
  // answered PTR leads to even when the querier already holds them.
  std::vector<Name> hosts;
  auto add_host = [&](const Record& r) {
    if (const auto* s = std::get_if<SRV>(&r.data)) hosts.push_back(s->target);
  };
  for (const auto& a : answers) {
    add_host(a);
    const auto* p = std::get_if<PTR>(&a.data);
    if (p == nullptr) continue;
    add_named(p->target, {type::kSRV, type::kTXT});
    // The SRVs a PTR leads to are looked up in the zone itself, so their targets' addresses go
    // along even when Known kept the SRV out of the additionals.
    for (const auto& r : zone) {
      if (SameName(r.name, p->target)) add_host(r);
    }
  }
  for (const auto& h : hosts)
    add_named(h, {type::kA, type::kAAAA});

  Reply reply;
  reply.message.flags = kFlagResponse | kFlagAuthoritative;
  reply.message.answers = std::move(answers);
  reply.message.additionals = std::move(additionals);
  // A source port other than 5353 marks a legacy querier: the query's ID and questions are echoed
  // with the unicast bit cleared, every TTL is capped at kLegacyTTL (a 120 s SRV goes out as 10),
  // and cache-flush bits are cleared.
  if (src_port != kPort) {
    reply.kind = ReplyKind::kLegacy;
    reply.message.id = query.id;
    reply.message.questions = query.questions;
    for (auto& q : reply.message.questions)
      q.unicast_response = false;
    for (auto* section : {&reply.message.answers, &reply.message.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTTL);
        r.cache_flush = false;
      }
    }
  } else if (direct || all_unicast) {
    reply.kind = ReplyKind::kUnicast;
    reply.message.id = query.id;
  }
  return reply;
}

// No questions and no ID are set; the records go in the answer section.
Message Unsolicited(std::vector<Record> records) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = std::move(records);
  return m;
}

}  // namespace mdns::detail
