// The responder's records and its rules for answering queries.
#include "mdns/detail/zone.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mdns::detail {
namespace {

// The single service all the zones here are built from; ServiceValidation starts each case from a
// fresh copy and breaks one field.
Service Svc() {
  Service s;
  s.instance = "Bureau";
  s.type = "_quillbrook._tcp";
  s.port = 47820;
  s.txt = {"v=1", "agent_id=abc"};
  return s;
}

// The result of Parse is dereferenced without a check, so only literals known to parse may be
// passed.
IpAddr P(const char* s) {
  return *IpAddr::Parse(s);
}

// A zone for host "nas" in domain "local" with one IPv4 and one IPv6 address. Tests call it again
// rather than share one, so no test sees another's changes.
std::vector<Record> TestZone() {
  return Zone({RecordsOf(Svc(), "nas")}, "nas", "local", {P("192.168.77.1"), P("fe80::1")});
}

// The question is always class IN; qu sets the unicast-response bit and defaults to false.
Question Q(std::string_view name, uint16_t t, bool qu = false) {
  return Question{NameFromDotted(name), t, kClassIN, qu};
}

// Only the question section is filled; id, flags and the answer sections keep Message's defaults,
// and tests that need them set them afterwards.
Message Query(std::vector<Question> qs) {
  Message m;
  m.questions = std::move(qs);
  return m;
}

// "name TYPE" for each record, to compare sections at a glance.
std::vector<std::string> Names(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    // Any type not listed prints as "AAAA", so this helper only fits zones made of these five
    // types.
    const char* t = r.type() == type::kPTR   ? "PTR"
                    : r.type() == type::kSRV ? "SRV"
                    : r.type() == type::kTXT ? "TXT"
                    : r.type() == type::kA   ? "A"
                                             : "AAAA";
    out.push_back(NameText(r.name) + " " + t);
  }
  return out;
}

using V = std::vector<std::string>;

// The expectations index z by position, so the order checked here is relied on: enumeration PTR,
// service PTR, SRV, TXT, then A and AAAA.
TEST(ZoneTest, RecordsOfTheService) {
  auto z = TestZone();
  ASSERT_EQ(Names(z), (V{"_services._dns-sd._udp.local. PTR", "_quillbrook._tcp.local. PTR",
                         "Bureau._quillbrook._tcp.local. SRV", "Bureau._quillbrook._tcp.local. TXT",
                         "nas.local. A", "nas.local. AAAA"}));
  // The first PTR names the service type, and the second names the instance under that type.
  EXPECT_EQ(std::get<PTR>(z[0].data).target, NameFromDotted("_quillbrook._tcp.local"));
  EXPECT_EQ(std::get<PTR>(z[1].data).target, NameFromDotted("Bureau._quillbrook._tcp.local"));
  const auto& srv = std::get<SRV>(z[2].data);
  EXPECT_EQ(srv.port, 47820);
  EXPECT_EQ(srv.target, NameFromDotted("nas.local"));
  EXPECT_EQ(std::get<TXT>(z[3].data).strings, (V{"v=1", "agent_id=abc"}));
  EXPECT_EQ(std::get<A>(z[4].data).addr, (std::array<uint8_t, 4>{192, 168, 77, 1}));
  // Only the records the service owns claim their name; shared and host records do not.
  std::vector<bool> flush;
  for (const auto& r : z)
    flush.push_back(r.cache_flush);
  // Only the SRV and TXT, at indexes 2 and 3, have cache_flush set.
  EXPECT_EQ(flush, (std::vector<bool>{false, false, true, true, false, false}));
  // SRV and A use kHostTTL while the PTR uses kOtherTTL.
  EXPECT_EQ(z[2].ttl, kHostTTL);
  EXPECT_EQ(z[4].ttl, kHostTTL);
  EXPECT_EQ(z[1].ttl, kOtherTTL);
}

// The goodbye keeps the service PTR, SRV and TXT and drops the enumeration PTR and host addresses,
// each sent with TTL zero.
TEST(ZoneTest, GoodbyeWithdrawsOnlyTheServiceOwnRecords) {
  auto bye = Goodbye({RecordsOf(Svc(), "nas")});
  EXPECT_EQ(Names(bye), (V{"_quillbrook._tcp.local. PTR", "Bureau._quillbrook._tcp.local. SRV",
                           "Bureau._quillbrook._tcp.local. TXT"}));
  for (const auto& r : bye)
    EXPECT_EQ(r.ttl, 0u);
}

// Answers are the zone records matching the question's name and type, with ANY matching every type
// at the name. Additionals follow from the answers: a PTR brings the SRV, TXT and host addresses,
// an SRV brings the host addresses, and TXT or A bring nothing.
TEST(ZoneTest, AnswersAndAdditions) {
  struct Case {
    const char* what;
    Question q;
    V answers, additionals;
  } cases[] = {
      {"browse", Q("_quillbrook._tcp.local", type::kPTR), V{"_quillbrook._tcp.local. PTR"},
       V{"Bureau._quillbrook._tcp.local. SRV", "Bureau._quillbrook._tcp.local. TXT", "nas.local. A",
         "nas.local. AAAA"}},
      {"case of the question ignored", Q("_QUILLBROOK._tcp.LOCAL", type::kPTR),
       V{"_quillbrook._tcp.local. PTR"},
       V{"Bureau._quillbrook._tcp.local. SRV", "Bureau._quillbrook._tcp.local. TXT", "nas.local. A",
         "nas.local. AAAA"}},
      {"resolve", Q("bureau._quillbrook._tcp.local", type::kSRV),
       V{"Bureau._quillbrook._tcp.local. SRV"}, V{"nas.local. A", "nas.local. AAAA"}},
      {"any of the instance", Q("Bureau._quillbrook._tcp.local", type::kANY),
       V{"Bureau._quillbrook._tcp.local. SRV", "Bureau._quillbrook._tcp.local. TXT"},
       V{"nas.local. A", "nas.local. AAAA"}},
      {"TXT alone", Q("Bureau._quillbrook._tcp.local", type::kTXT),
       V{"Bureau._quillbrook._tcp.local. TXT"}, V{}},
      {"host address", Q("nas.local", type::kA), V{"nas.local. A"}, V{}},
      {"service types", Q("_services._dns-sd._udp.local", type::kPTR),
       V{"_services._dns-sd._udp.local. PTR"}, V{}},
  };
  for (const auto& c : cases) {
    // Asked from kPort, with the QU bit clear and not sent to our own address, so every case
    // expects a multicast reply.
    auto r = Respond(Query({c.q}), kPort, false, TestZone());
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->kind, ReplyKind::kMulticast) << c.what;
    // A multicast reply has id 0 and no question section, whatever the query held.
    EXPECT_EQ(r->message.id, 0) << c.what;
    EXPECT_TRUE(r->message.questions.empty()) << c.what;
    EXPECT_EQ(r->message.flags, kFlagResponse | kFlagAuthoritative) << c.what;
    EXPECT_EQ(Names(r->message.answers), c.answers) << c.what;
    EXPECT_EQ(Names(r->message.additionals), c.additionals) << c.what;
  }
}

// Respond must return nullopt for each case: unknown names, a known name without the asked type, a
// message flagged as a response, a non-query opcode, a class other than IN, and no question.
TEST(ZoneTest, QueriesThatGetNoReply) {
  Message response = Query({Q("_quillbrook._tcp.local", type::kPTR)});
  response.flags = kFlagResponse;
  Message other_opcode = Query({Q("_quillbrook._tcp.local", type::kPTR)});
  other_opcode.flags = 0x2800;  // UPDATE
  Message other_class = Query({Q("_quillbrook._tcp.local", type::kPTR)});
  other_class.questions[0].qclass = 3;
  struct Case {
    const char* what;
    Message m;
  } cases[] = {
      {"another service", Query({Q("_http._tcp.local", type::kPTR)})},
      {"another host", Query({Q("other.local", type::kA)})},
      {"type we lack", Query({Q("Bureau._quillbrook._tcp.local", type::kA)})},
      {"a response", response},
      {"another opcode", other_opcode},
      {"another class", other_class},
      {"no question", Query({})},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(Respond(c.m, kPort, false, TestZone())) << c.what;
}

// Known-answer suppression. A known record with a TTL of at least half of ours suppresses the
// answer: kOtherTTL and kOtherTTL / 2 suppress it, while kOtherTTL / 2 - 1 and 0 do not. With the
// only answer suppressed there is nothing to send, so Respond gives nullopt.
TEST(ZoneTest, KnownAnswersAreNotRepeated) {
  auto zone = TestZone();
  // zone[1] is the service PTR that the query asks for.
  const Record& ptr = zone[1];
  struct Case {
    uint32_t known_ttl;
    bool answered;
  } cases[] = {{kOtherTTL, false}, {kOtherTTL / 2, false}, {kOtherTTL / 2 - 1, true}, {0, true}};
  for (const auto& c : cases) {
    Message q = Query({Q("_quillbrook._tcp.local", type::kPTR)});
    // A copy of our own record, so that only its TTL differs.
    Record known = ptr;
    known.ttl = c.known_ttl;
    q.answers.push_back(known);
    auto r = Respond(q, kPort, false, zone);
    EXPECT_EQ(r.has_value(), c.answered) << c.known_ttl;
  }
  // A known SRV is left out of the additions too.
  Message q = Query({Q("_quillbrook._tcp.local", type::kPTR)});
  // zone[2] is the SRV at its full TTL.
  q.answers.push_back(zone[2]);
  auto r = Respond(q, kPort, false, zone);
  ASSERT_TRUE(r);
  EXPECT_EQ(Names(r->message.additionals),
            (V{"Bureau._quillbrook._tcp.local. TXT", "nas.local. A", "nas.local. AAAA"}));
}

TEST(ZoneTest, ReplyKinds) {
  // From a simple DNS tool's port: back to it, with its ID and question, short lives.
  Message legacy = Query({Q("_quillbrook._tcp.local", type::kPTR)});
  legacy.id = 0x4242;
  // The source port 40000, rather than kPort, makes this a legacy query.
  auto r = Respond(legacy, 40000, false, TestZone());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReplyKind::kLegacy);
  EXPECT_EQ(r->message.id, 0x4242);
  ASSERT_EQ(r->message.questions.size(), 1u);
  EXPECT_EQ(r->message.questions[0].name, NameFromDotted("_quillbrook._tcp.local"));
  // Both sections of a legacy reply have TTLs capped at kLegacyTTL and cache_flush cleared.
  for (const auto* s : {&r->message.answers, &r->message.additionals}) {
    for (const auto& rec : *s) {
      EXPECT_LE(rec.ttl, kLegacyTTL);
      EXPECT_FALSE(rec.cache_flush);
    }
  }
  // Capping TTLs does not drop additionals: SRV, TXT, A and AAAA are all still there.
  EXPECT_EQ(r->message.additionals.size(), 4u);

  // A QU question from kPort gets a unicast reply that keeps the query's id but not its question.
  Message qu = Query({Q("_quillbrook._tcp.local", type::kPTR, true)});
  qu.id = 7;
  r = Respond(qu, kPort, false, TestZone());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReplyKind::kUnicast);
  EXPECT_EQ(r->message.id, 7);
  EXPECT_TRUE(r->message.questions.empty());

  // One question without the QU bit is enough to make the whole reply multicast.
  Message mixed = Query({Q("_quillbrook._tcp.local", type::kPTR, true), Q("nas.local", type::kA)});
  r = Respond(mixed, kPort, false, TestZone());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReplyKind::kMulticast);
  // Sent to our own address rather than the group: answered to the sender alone.
  r = Respond(mixed, kPort, true, TestZone());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReplyKind::kUnicast);
}

// Zones built from the same service records but different addresses put only their own A records
// in the additionals, in the order given.
TEST(ZoneTest, EachInterfaceAnswersWithItsOwnAddresses) {
  auto recs = std::vector<ServiceRecords>{RecordsOf(Svc(), "nas")};
  auto z1 = Zone(recs, "nas", "local", {P("192.168.77.1")});
  auto z2 = Zone(recs, "nas", "local", {P("192.168.78.1"), P("192.168.78.9")});
  auto addrs = [](const std::optional<Reply>& r) {
    std::vector<std::string> out;
    for (const auto& rec : r->message.additionals) {
      if (const auto* a = std::get_if<A>(&rec.data)) {
        // The A bytes are turned back into text so that they compare with the addresses given to
        // Zone.
        out.push_back(IpAddr::V4(a->addr[0], a->addr[1], a->addr[2], a->addr[3]).String());
      }
    }
    return out;
  };
  Message q = Query({Q("_quillbrook._tcp.local", type::kPTR)});
  EXPECT_EQ(addrs(Respond(q, kPort, false, z1)), (V{"192.168.77.1"}));
  EXPECT_EQ(addrs(Respond(q, kPort, false, z2)), (V{"192.168.78.1", "192.168.78.9"}));
}

TEST(ZoneTest, OnlyQueriesFromTheLinkAreAnswered) {
  std::vector<IpPrefix> iface = {{P("192.168.77.1"), 24}, {P("fd12::1"), 64}};
  struct Case {
    const char* src;
    bool on;
  } cases[] = {
      {"192.168.77.2", true}, {"192.168.78.2", false}, {"10.99.0.2", false}, {"169.254.1.1", true},
      {"fe80::2", true},      {"fd12::99", true},      {"fd13::1", false},   {"2001:db8::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OnLink(P(c.src), iface), c.on) << c.src;
}

// Validate's result holds a value exactly when the service is valid. The cases fix these rules: an
// instance of 1 to 63 bytes, a type with a leading underscore and a protocol part, a nonzero port,
// and TXT entries that are not empty (a 256-byte entry is refused).
TEST(ZoneTest, ServiceValidation) {
  struct Case {
    const char* what;
    Service svc;
    bool ok;
  } cases[] = {
      {"valid", Svc(), true},
      {"empty instance", Svc(), false},
      {"instance of 64 bytes", Svc(), false},
      {"instance of 63 bytes", Svc(), true},
      {"type without protocol", Svc(), false},
      {"type without underscore", Svc(), false},
      {"port zero", Svc(), false},
      {"TXT entry of 256 bytes", Svc(), false},
      {"empty TXT entry", Svc(), false},
  };
  // Fields are changed after the array is built, so each index here must match its case's place in
  // the array.
  cases[1].svc.instance = "";
  cases[2].svc.instance = std::string(64, 'a');
  cases[3].svc.instance = std::string(63, 'a');
  cases[4].svc.type = "_quillbrook";
  cases[5].svc.type = "quillbrook._tcp";
  cases[6].svc.port = 0;
  cases[7].svc.txt.push_back(std::string(256, 'x'));
  cases[8].svc.txt.push_back("");
  for (const auto& c : cases)
    EXPECT_EQ(Validate(c.svc).has_value(), c.ok) << c.what;
}

}  // namespace
}  // namespace mdns::detail
