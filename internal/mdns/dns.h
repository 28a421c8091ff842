// DNS messages as values and their wire form (RFC 1035), with name compression on
// encoding and bounded, loop-free pointer following on decoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace mdns {

namespace type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kPTR = 12;
inline constexpr uint16_t kTXT = 16;
inline constexpr uint16_t kAAAA = 28;
inline constexpr uint16_t kSRV = 33;
inline constexpr uint16_t kNSEC = 47;
inline constexpr uint16_t kANY = 255;
}  // namespace type
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassANY = 255;

// Header flags.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kOpcodeMask = 0x7800;

// A domain name as its labels, root excluded. Labels are raw bytes: they may hold dots,
// spaces or UTF-8 (instance names do).
using Name = std::vector<std::string>;

// Splits a dotted text into labels ("_quillbrook._tcp.local"); no escapes.
Name NameFromDotted(std::string_view dotted);
// The presentation form with a final dot; '.', '\\' and bytes outside printable ASCII
// escaped as DNS tools show them ("Agent\032A._quillbrook._tcp.local.").
std::string NameText(const Name& n);
// Names compare without regard to ASCII case.
bool SameName(const Name& a, const Name& b);
Name Concat(const Name& a, const Name& b);

struct A {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
struct PTR {
  Name target;
};
struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  Name target;
};
struct TXT {
  std::vector<std::string> strings;  // each at most 255 bytes
};
// Any other type, kept as its raw record data.
struct Opaque {
  uint16_t type = 0;
  std::string data;
};
using RData = std::variant<A, AAAA, PTR, SRV, TXT, Opaque>;

struct Record {
  Name name;
  uint16_t rclass = kClassIN;
  bool cache_flush = false;  // top bit of the class field in multicast DNS
  uint32_t ttl = 0;
  RData data;

  uint16_t type() const;
};
// Same name, type, class and data (names compared without case); TTL and the
// cache-flush bit are ignored.
bool SameRecord(const Record& a, const Record& b);

struct Question {
  Name name;
  uint16_t qtype = 0;
  uint16_t qclass = kClassIN;
  bool unicast_response = false;  // top bit of the class field in multicast DNS
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Wire form with names compressed. Fails on an empty label, a label over 63 bytes, a
// name over 255 bytes, a TXT string over 255 bytes or a message over 65535 bytes.
base::Result<std::string> Encode(const Message& m);
// Parses a message. Fails on anything truncated, a compression pointer that does not
// point strictly backwards, a reserved label type, a name over 255 bytes or record data
// that does not fill its declared length exactly. Bytes after the last record are
// ignored.
base::Result<Message> Decode(std::string_view wire);

const base::Error& ErrTruncated();  // "mdns: message tronqué"
const base::Error& ErrBadName();    // "mdns: nom invalide"
const base::Error& ErrBadRecord();  // "mdns: enregistrement invalide"
const base::Error& ErrTooLong();    // "mdns: message trop long"

}  // namespace mdns
