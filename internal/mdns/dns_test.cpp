// DNS codec: round trips, compression, and refusal of malformed input.
#include "mdns/dns.h"

#include <gtest/gtest.h>

namespace mdns {
namespace {

// Builds a Record of class IN with the given TTL and cache-flush bit. Tests that need labels
// dotted text cannot express (a dot or space inside a label, an empty label) pass "" and assign
// the name afterwards.
Record Rec(std::string_view name, RData data, uint32_t ttl = 120, bool flush = false) {
  Record r;
  r.name = NameFromDotted(name);
  r.data = std::move(data);
  r.ttl = ttl;
  r.cache_flush = flush;
  return r;
}

// Counts overlapping matches, because each search restarts one byte after the previous hit. Tests
// use it on a length byte plus label text to show a label was written out only once in the wire.
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1))
    ++n;
  return n;
}

// SameRecord ignores TTL and the cache-flush bit, so both are checked separately. ASSERT_EQ on the
// sizes stops the test before the loop can index past the shorter vector.
void ExpectSameRecords(const std::vector<Record>& got, const std::vector<Record>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SameRecord(got[i], want[i])) << NameText(got[i].name);
    EXPECT_EQ(got[i].name, want[i].name);  // case kept, not only compared without it
    EXPECT_EQ(got[i].ttl, want[i].ttl);
    EXPECT_EQ(got[i].cache_flush, want[i].cache_flush);
  }
}

TEST(DnsTest, RoundTripOfEveryRecordKind) {
  Message m;
  m.id = 0xBEEF;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({NameFromDotted("_quillbrook._tcp.local"), type::kPTR, kClassIN, true});
  // One label holds a space, a dot and UTF-8 bytes, so labels must travel as raw bytes and never
  // be split on the dot.
  Name instance = {"Agent de Zoé. 1", "_quillbrook", "_tcp", "local"};
  m.answers.push_back(Rec("_quillbrook._tcp.local", PTR{instance}, 4500));
  // The SRV target is spelled "Nas.local" while other records use "nas.local"; the check on the
  // decoded target shows the capital survives even though the names compare equal without case.
  Record srv = Rec("", SRV{1, 2, 47820, NameFromDotted("Nas.local")}, 120, true);
  srv.name = instance;
  m.answers.push_back(srv);
  // Holds an empty string and a 255-byte string, the largest one the encoder accepts.
  Record txt = Rec("", TXT{{"v=1", "agent_id=0f8e", "", std::string(255, 'x')}}, 4500, true);
  txt.name = instance;
  m.answers.push_back(txt);
  // NSEC has no typed alternative, so it travels as Opaque. The explicit length 3 keeps the
  // leading zero byte in the data.
  m.authorities.push_back(Rec("nas.local", Opaque{type::kNSEC, std::string("\x00\x01\x02", 3)}));
  m.additionals.push_back(Rec("nas.local", A{{192, 168, 1, 20}}));
  m.additionals.push_back(
      Rec("nas.local", AAAA{{0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}));

  auto wire = Encode(m);
  ASSERT_TRUE(wire) << wire.error().text();
  auto back = Decode(*wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->id, 0xBEEF);
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(SameName(back->questions[0].name, m.questions[0].name));
  EXPECT_EQ(back->questions[0].qtype, type::kPTR);
  EXPECT_EQ(back->questions[0].qclass, kClassIN);
  EXPECT_TRUE(back->questions[0].unicast_response);
  ExpectSameRecords(back->answers, m.answers);
  ExpectSameRecords(back->authorities, m.authorities);
  ExpectSameRecords(back->additionals, m.additionals);
  EXPECT_EQ(std::get<SRV>(back->answers[1].data).target, NameFromDotted("Nas.local"));
  EXPECT_EQ(std::get<TXT>(back->answers[2].data).strings[3].size(), 255u);
}

TEST(DnsTest, NamesAreCompressedAndKeepTheirCase) {
  Message m;
  Name instance = {"Agent", "_quillbrook", "_tcp", "local"};
  m.answers.push_back(Rec("_quillbrook._tcp.local", PTR{instance}));
  Record srv = Rec("", SRV{0, 0, 47820, NameFromDotted("host.local")});
  srv.name = instance;
  m.answers.push_back(srv);
  m.answers.push_back(Rec("host.local", A{{10, 0, 0, 1}}));
  m.answers.push_back(Rec("HOST.local", A{{10, 0, 0, 2}}));
  auto wire = Encode(m);
  ASSERT_TRUE(wire);
  // A single "\x05local" means every later "local" suffix was written as a pointer to the first
  // one.
  EXPECT_EQ(Count(*wire, "\x05local"), 1u);
  EXPECT_EQ(Count(*wire, "\x0b_quillbrook"), 1u);
  EXPECT_EQ(Count(*wire,
                  "\x05"
                  "Agent"),
            1u);
  EXPECT_EQ(Count(*wire, "\x04host"), 1u);
  EXPECT_EQ(Count(*wire, "\x04HOST"), 1u);  // a pointer never changes how a name reads
  // Header 12; PTR owner 24 + 10 + data "Agent"+ptr 8; SRV owner ptr 2 + 10 + 6 + "host"+ptr 7;
  // two A: "host" ptr 2 / "HOST"+ptr 7, each + 10 + 4.
  EXPECT_EQ(wire->size(), 12u + (24 + 10 + 8) + (2 + 10 + 6 + 7) + (2 + 14) + (7 + 14));
  // Decoding follows the pointers back to full names, so the PTR target and the upper-case owner
  // read exactly as they were encoded.
  auto back = Decode(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<PTR>(back->answers[0].data).target, instance);
  EXPECT_EQ(back->answers[3].name, NameFromDotted("HOST.local"));
}

TEST(DnsTest, DecodesAHandWrittenCompressedResponse) {
  // A PTR "_x._tcp.local" -> "a" + pointer to the owner name at offset 12.
  const std::string wire(
      "\x12\x34\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00"
      "\x02_x\x04_tcp\x05local\x00"
      "\x00\x0c\x80\x01\x00\x00\x11\x94\x00\x04"
      "\x01"
      "a\xc0\x0c",
      43);
  // Header: id 0x1234, flags 0x8400 (response and authoritative), no questions, one answer; the
  // owner name starts at offset 12. Class 0x8001 splits into the cache-flush bit and IN, and TTL
  // bytes 0x00001194 give 4500. The 4-byte PTR data is label "a" followed by 0xC00C, a pointer
  // back to offset 12.
  auto m = Decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, 0x1234);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, NameFromDotted("_x._tcp.local"));
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(m->answers[0].ttl, 4500u);
  EXPECT_EQ(std::get<PTR>(m->answers[0].data).target, NameFromDotted("a._x._tcp.local"));
}

TEST(DnsTest, MalformedInputIsRefused) {
  // header1q declares one question, and header1a declares a response with one answer; each case
  // appends only the body under test.
  const std::string header1q("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string header1a("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  // Four labels of 63 bytes take 4 × 64 = 256 bytes before the root, which is over the 255-byte
  // limit.
  std::string long_name;
  for (int i = 0; i < 4; ++i)
    long_name += "\x3f" + std::string(63, 'a');
  struct Case {
    const char* what;
    std::string wire;
    const base::Error* want;
  } cases[] = {
      {"short header", std::string("\x00\x01\x00", 3), &ErrTruncated()},
      {"missing question", header1q, &ErrTruncated()},
      {"huge counts",
       std::string("\x00\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00", 12) + std::string(64, '\0'),
       &ErrTruncated()},
      {"pointer to itself", header1q + std::string("\xc0\x0c\x00\x01\x00\x01", 6), &ErrBadName()},
      {"pointer forwards", header1q + std::string("\xc0\x0e\x00\x00\x01\x00\x01", 7),
       &ErrBadName()},
      {"pointer loop", header1q + std::string("\x01z\xc0\x0c\x00\x01\x00\x01", 8), &ErrBadName()},
      {"reserved label type", header1q + std::string("\x40z\x00\x00\x01\x00\x01", 7),
       &ErrBadName()},
      {"label past the end", header1q + std::string("\x09zz", 3), &ErrTruncated()},
      {"name over 255 bytes", header1q + long_name + std::string("\x00\x00\x01\x00\x01", 5),
       &ErrBadName()},
      {"A of 3 bytes",
       header1a + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x78\x00\x03\x01\x02\x03", 14),
       &ErrBadRecord()},
      {"TXT string past its data",
       header1a + std::string("\x00\x00\x10\x00\x01\x00\x00\x00\x78\x00\x02\x05z", 13),
       &ErrBadRecord()},
      {"PTR name longer than its data",
       header1a + std::string("\x00\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x01\x01z\x00", 14),
       &ErrBadRecord()},
      {"data past the end",
       header1a + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x01", 12),
       &ErrTruncated()},
  };
  // Each case must fail with its own error: a pointer at itself (0xC00C at offset 12) or forwards
  // (0xC00E) gives ErrBadName. In "huge counts" each section claims 65535 entries but only 64 zero
  // bytes follow, so decoding runs out of data. In the record cases the declared length disagrees
  // with its content: 3 bytes for an A record, a TXT string of 5 inside 2 bytes, a 3-byte name
  // inside 1 byte.
  for (const auto& c : cases) {
    auto m = Decode(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(base::Is(m.error(), *c.want)) << c.what << ": " << m.error().text();
  }
}

TEST(DnsTest, EncodingRefusesInvalidNamesAndData) {
  // Four 63-byte labels plus the root byte come to 257 bytes.
  Name long_name(4, std::string(63, 'a'));
  struct Case {
    const char* what;
    Record rec;
    const base::Error* want;
  } cases[] = {
      {"empty label", Rec("", A{}), &ErrBadName()},
      {"label of 64 bytes", Rec("", A{}), &ErrBadName()},
      {"name over 255 bytes", Rec("", A{}), &ErrBadName()},
      {"TXT string of 256 bytes", Rec("x.local", TXT{{std::string(256, 'x')}}), &ErrBadRecord()},
      {"bad PTR target", Rec("x.local", PTR{Name{"ok", ""}}), &ErrBadName()},
  };
  // The names are assigned directly so the exact labels do not depend on how NameFromDotted splits
  // text.
  cases[0].rec.name = {"a", "", "local"};
  cases[1].rec.name = {std::string(64, 'a'), "local"};
  cases[2].rec.name = long_name;
  for (const auto& c : cases) {
    Message m;
    m.answers.push_back(c.rec);
    auto wire = Encode(m);
    ASSERT_FALSE(wire) << c.what;
    EXPECT_TRUE(base::Is(wire.error(), *c.want)) << c.what;
  }
  // 63 bytes is the largest label allowed; accepting it while rejecting 64 pins the limit exactly.
  Message ok;
  ok.answers.push_back(Rec("", A{}));
  ok.answers[0].name = {std::string(63, 'a'), "local"};
  EXPECT_TRUE(Encode(ok));
}

TEST(DnsTest, NameTextAndComparison) {
  // The space becomes \032, and é, as its two UTF-8 bytes 0xC3 0xA9, becomes \195\169 in decimal.
  EXPECT_EQ(NameText({"Agent Zoé", "_quillbrook", "_tcp", "local"}),
            "Agent\\032Zo\\195\\169._quillbrook._tcp.local.");
  EXPECT_EQ(NameText({"a.b", "c\\d"}), "a\\.b.c\\\\d.");
  // The empty name is the root and reads as a single dot.
  EXPECT_EQ(NameText({}), ".");
  EXPECT_TRUE(SameName(NameFromDotted("Host.LOCAL"), NameFromDotted("host.local")));
  // Names with a different number of labels never match, even when one is a prefix of the other.
  EXPECT_FALSE(SameName(NameFromDotted("host.local"), NameFromDotted("host.local.x")));
  // Case folding is ASCII only: DNS does not fold other letters.
  EXPECT_FALSE(SameName({"É"}, {"é"}));
}

}  // namespace
}  // namespace mdns
