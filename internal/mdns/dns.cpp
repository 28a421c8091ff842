// DNS wire codec.
#include "mdns/dns.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace mdns {

// Each error is built once on first use, and every later call returns that same object.
const base::Error& ErrTruncated() {
  static const base::Error e = i18n::New("mdns: message tronqué");
  return e;
}
const base::Error& ErrBadName() {
  static const base::Error e = i18n::New("mdns: nom invalide");
  return e;
}
const base::Error& ErrBadRecord() {
  static const base::Error e = i18n::New("mdns: enregistrement invalide");
  return e;
}
const base::Error& ErrTooLong() {
  static const base::Error e = i18n::New("mdns: message trop long");
  return e;
}

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // wire length, final zero byte included
// In the class field, this bit means cache-flush on a record and unicast-response on a question;
// the class itself is the low 15 bits.
constexpr uint16_t kTopBit = 0x8000;

// Only ASCII letters fold, as DNS name comparison requires; all other bytes must match exactly.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameLabel(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// ---- encoding ----------------------------------------------------------------

class Encoder {
 public:
  // Big-endian (network order): 0x1234 is written as 0x12 then 0x34.
  void U16(uint16_t v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v & 0xff));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v & 0xffff));
  }
  void Bytes(std::string_view b) { out_.append(b); }

  // The whole name is validated before any byte is written, so a failure leaves the output
  // untouched. The longest known suffix then becomes a two-byte pointer (top bits 11, a 14-bit
  // offset), and no zero byte follows it. For example, after b.local has been written, a.local is
  // written as the label a followed by a pointer to the earlier local. An empty name is just the
  // zero byte.
  base::Result<void> WriteName(const Name& n) {
    size_t wire = 1;
    for (const auto& l : n) {
      if (l.empty() || l.size() > kMaxLabel) return base::Fail(ErrBadName());
      wire += 1 + l.size();
    }
    if (wire > kMaxName) return base::Fail(ErrBadName());
    for (size_t i = 0; i < n.size(); ++i) {
      std::string key = Suffix(n, i);
      auto it = offsets_.find(key);
      if (it != offsets_.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      // Offsets from 0x4000 on do not fit the pointer's 14 bits, so suffixes written that late are
      // not remembered.
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), out_.size());
      out_.push_back(static_cast<char>(n[i].size()));
      out_.append(n[i]);
    }
    out_.push_back('\0');
    return {};
  }

  base::Result<void> WriteRecord(const Record& r) {
    QB_RETURN_IF_ERROR(WriteName(r.name));
    U16(r.type());
    // The class is masked to 15 bits, so the top bit comes only from cache_flush.
    U16(static_cast<uint16_t>((r.rclass & 0x7fff) | (r.cache_flush ? kTopBit : 0)));
    U32(r.ttl);
    size_t len_at = out_.size();
    // The data length is unknown until the data is written: two zero bytes are reserved here and
    // patched below. Names inside PTR and SRV data share offsets_, so they compress against the
    // whole message.
    U16(0);
    size_t start = out_.size();
    QB_RETURN_IF_ERROR(std::visit([&](const auto& d) { return WriteData(d); }, r.data));
    size_t len = out_.size() - start;
    if (len > 0xffff) return base::Fail(ErrTooLong());
    out_[len_at] = static_cast<char>(len >> 8);
    out_[len_at + 1] = static_cast<char>(len & 0xff);
    return {};
  }

  std::string& out() { return out_; }

 private:
  // The labels from i on, as length-prefixed bytes: the key for compression. Case is
  // kept so a pointer never changes how a name is written.
  static std::string Suffix(const Name& n, size_t i) {
    std::string s;
    for (; i < n.size(); ++i) {
      s.push_back(static_cast<char>(n[i].size()));
      s.append(n[i]);
    }
    return s;
  }

  base::Result<void> WriteData(const A& d) {
    Bytes(std::string_view(reinterpret_cast<const char*>(d.addr.data()), d.addr.size()));
    return {};
  }
  base::Result<void> WriteData(const AAAA& d) {
    Bytes(std::string_view(reinterpret_cast<const char*>(d.addr.data()), d.addr.size()));
    return {};
  }
  base::Result<void> WriteData(const PTR& d) { return WriteName(d.target); }
  base::Result<void> WriteData(const SRV& d) {
    U16(d.priority);
    U16(d.weight);
    U16(d.port);
    return WriteName(d.target);
  }
  base::Result<void> WriteData(const TXT& d) {
    for (const auto& s : d.strings) {
      // Each string has a one-byte length prefix, so more than 255 bytes cannot be encoded.
      if (s.size() > 255) return base::Fail(ErrBadRecord());
      out_.push_back(static_cast<char>(s.size()));
      out_.append(s);
    }
    return {};
  }
  base::Result<void> WriteData(const Opaque& d) {
    Bytes(d.data);
    return {};
  }

  std::string out_;
  std::map<std::string, size_t> offsets_;
};

// ---- decoding ----------------------------------------------------------------

class Decoder {
 public:
  // Only a view is kept: the wire bytes must outlive the decoder.
  explicit Decoder(std::string_view wire) : w_(wire) {}

  base::Result<uint16_t> U16() {
    if (pos_ + 2 > w_.size()) return base::Fail(ErrTruncated());
    uint16_t v = static_cast<uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  base::Result<uint32_t> U32() {
    QB_ASSIGN_OR_RETURN(uint16_t hi, U16());
    QB_ASSIGN_OR_RETURN(uint16_t lo, U16());
    return static_cast<uint32_t>(hi) << 16 | lo;
  }

  // Reads a name at the current position and moves past its in-place part.
  base::Result<Name> ReadName() {
    Name n;
    size_t wire = 1;
    size_t p = pos_;
    bool jumped = false;
    // Each pointer must go strictly backwards, so the walk always ends.
    size_t limit = pos_;
    while (true) {
      if (p >= w_.size()) return base::Fail(ErrTruncated());
      uint8_t len = Byte(p);
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return n;
      }
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= w_.size()) return base::Fail(ErrTruncated());
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | Byte(p + 1);
        if (target >= limit) return base::Fail(ErrBadName());
        if (!jumped) pos_ = p + 2;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      // A length byte whose top bits are 01 or 10 is neither a label nor a pointer and is refused.
      if ((len & 0xC0) != 0) return base::Fail(ErrBadName());
      if (p + 1 + len > w_.size()) return base::Fail(ErrTruncated());
      wire += 1 + len;
      if (wire > kMaxName) return base::Fail(ErrBadName());
      n.emplace_back(w_.substr(p + 1, len));
      p += 1 + len;
    }
  }

  base::Result<Question> ReadQuestion() {
    Question q;
    QB_ASSIGN_OR_RETURN(q.name, ReadName());
    QB_ASSIGN_OR_RETURN(q.qtype, U16());
    QB_ASSIGN_OR_RETURN(uint16_t cls, U16());
    q.qclass = cls & 0x7fff;
    // The top class bit of a question is the unicast-response request.
    q.unicast_response = cls & kTopBit;
    return q;
  }

  base::Result<Record> ReadRecord() {
    Record r;
    QB_ASSIGN_OR_RETURN(r.name, ReadName());
    QB_ASSIGN_OR_RETURN(uint16_t t, U16());
    QB_ASSIGN_OR_RETURN(uint16_t cls, U16());
    r.rclass = cls & 0x7fff;
    r.cache_flush = cls & kTopBit;
    QB_ASSIGN_OR_RETURN(r.ttl, U32());
    QB_ASSIGN_OR_RETURN(uint16_t len, U16());
    // The data length is checked against the message before any data is parsed. Afterwards pos_
    // must land exactly at end, which catches PTR or SRV names that stop short of the declared
    // length or run past it.
    if (pos_ + len > w_.size()) return base::Fail(ErrTruncated());
    size_t end = pos_ + len;
    switch (t) {
      case type::kA:
      case type::kAAAA: {
        size_t want = t == type::kA ? 4 : 16;
        if (len != want) return base::Fail(ErrBadRecord());
        if (t == type::kA) {
          A a;
          std::copy_n(w_.data() + pos_, 4, reinterpret_cast<char*>(a.addr.data()));
          r.data = a;
        } else {
          AAAA a;
          std::copy_n(w_.data() + pos_, 16, reinterpret_cast<char*>(a.addr.data()));
          r.data = a;
        }
        pos_ = end;
        break;
      }
      case type::kPTR: {
        QB_ASSIGN_OR_RETURN(Name target, ReadName());
        r.data = PTR{std::move(target)};
        break;
      }
      case type::kSRV: {
        SRV s;
        QB_ASSIGN_OR_RETURN(s.priority, U16());
        QB_ASSIGN_OR_RETURN(s.weight, U16());
        QB_ASSIGN_OR_RETURN(s.port, U16());
        QB_ASSIGN_OR_RETURN(s.target, ReadName());
        r.data = std::move(s);
        break;
      }
      case type::kTXT: {
        TXT txt;
        // Every string must fit within the record's data; empty data yields an empty list of
        // strings.
        while (pos_ < end) {
          size_t n = Byte(pos_);
          if (pos_ + 1 + n > end) return base::Fail(ErrBadRecord());
          txt.strings.emplace_back(w_.substr(pos_ + 1, n));
          pos_ += 1 + n;
        }
        r.data = std::move(txt);
        break;
      }
      default:
        // Types without their own form keep their number and raw bytes.
        r.data = Opaque{t, std::string(w_.substr(pos_, len))};
        pos_ = end;
    }
    if (pos_ != end) return base::Fail(ErrBadRecord());
    return r;
  }

 private:
  uint8_t Byte(size_t i) const { return static_cast<uint8_t>(w_[i]); }

  std::string_view w_;
  size_t pos_ = 0;
};

}  // namespace

// Empty labels are dropped, so leading, trailing and doubled dots vanish: "_http._tcp.local."
// gives three labels.
Name NameFromDotted(std::string_view dotted) {
  Name n;
  for (auto& l : base::Split(dotted, ".")) {
    if (!l.empty()) n.push_back(std::move(l));
  }
  return n;
}

std::string NameText(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    for (unsigned char c : l) {
      if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' ||
          c == '$') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7e) {
        out += base::Sprintf("\\%03d", static_cast<int>(c));
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

// Label boundaries matter: a.bc and ab.c differ even though their letters match.
bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameLabel(a[i], b[i])) return false;
  }
  return true;
}

Name Concat(const Name& a, const Name& b) {
  Name n = a;
  n.insert(n.end(), b.begin(), b.end());
  return n;
}

uint16_t Record::type() const {
  struct V {
    uint16_t operator()(const A&) const { return type::kA; }
    uint16_t operator()(const AAAA&) const { return type::kAAAA; }
    uint16_t operator()(const PTR&) const { return type::kPTR; }
    uint16_t operator()(const SRV&) const { return type::kSRV; }
    uint16_t operator()(const TXT&) const { return type::kTXT; }
    uint16_t operator()(const Opaque& o) const { return o.type; }
  };
  return std::visit(V{}, data);
}

bool SameRecord(const Record& a, const Record& b) {
  // TTL and cache-flush are not compared, so a known answer with a shorter TTL still matches our
  // record.
  if (a.type() != b.type() || a.rclass != b.rclass || !SameName(a.name, b.name)) return false;
  struct V {
    const RData& other;
    bool operator()(const A& x) const { return x == std::get<A>(other); }
    bool operator()(const AAAA& x) const { return x == std::get<AAAA>(other); }
    bool operator()(const PTR& x) const { return SameName(x.target, std::get<PTR>(other).target); }
    bool operator()(const SRV& x) const {
      const auto& y = std::get<SRV>(other);
      return x.priority == y.priority && x.weight == y.weight && x.port == y.port &&
             SameName(x.target, y.target);
    }
    bool operator()(const TXT& x) const { return x.strings == std::get<TXT>(other).strings; }
    bool operator()(const Opaque& x) const {
      const auto* y = std::get_if<Opaque>(&other);
      return y != nullptr && x.data == y->data;
    }
  };
  // Equal types of the known kinds hold the same alternative; an Opaque record of a
  // known type number (made by hand) never equals a parsed one.
  if (a.data.index() != b.data.index()) return false;
  return std::visit(V{b.data}, a.data);
}

// The header holds the ID, the flags and four section counts, each at most 0xffff. One Encoder
// writes every section, so names compress across the whole message. The finished message must also
// fit in 65535 bytes.
base::Result<std::string> Encode(const Message& m) {
  Encoder e;
  e.U16(m.id);
  e.U16(m.flags);
  for (size_t n :
       {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return base::Fail(ErrTooLong());
    e.U16(static_cast<uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    QB_RETURN_IF_ERROR(e.WriteName(q.name));
    e.U16(q.qtype);
    e.U16(static_cast<uint16_t>((q.qclass & 0x7fff) | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section)
      QB_RETURN_IF_ERROR(e.WriteRecord(r));
  }
  if (e.out().size() > 0xffff) return base::Fail(ErrTooLong());
  return std::move(e.out());
}

// The four sections are read in order: questions, then answers, authorities and additionals; bytes
// after the last counted record are not examined.
base::Result<Message> Decode(std::string_view wire) {
  Decoder d(wire);
  Message m;
  QB_ASSIGN_OR_RETURN(m.id, d.U16());
  QB_ASSIGN_OR_RETURN(m.flags, d.U16());
  uint16_t counts[4];
  for (auto& c : counts) {
    QB_ASSIGN_OR_RETURN(c, d.U16());
  }
  // Every question takes at least 5 bytes and every record 11: counts that cannot fit
  // are refused before anything is reserved.
  if (static_cast<size_t>(counts[0]) * 5 +
          (static_cast<size_t>(counts[1]) + counts[2] + counts[3]) * 11 >
      wire.size()) {
    return base::Fail(ErrTruncated());
  }
  for (uint16_t i = 0; i < counts[0]; ++i) {
    QB_ASSIGN_OR_RETURN(auto q, d.ReadQuestion());
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      QB_ASSIGN_OR_RETURN(auto r, d.ReadRecord());
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

}  // namespace mdns
