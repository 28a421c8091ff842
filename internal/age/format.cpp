// Parsing and writing the age header. The parser accepts only the canonical encoding,
// so the bytes it read are exactly the bytes the writer would produce, and the MAC can
// be checked over them directly.
#include "age/detail/format.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace age::detail {

namespace {
constexpr size_t kBytesPerLine = 48;  // 64 columns of Base64
constexpr size_t kColumns = 64;

base::Error Bad(std::string_view what, std::string_view line) {
  return base::Errorf("%w: %s %s", ErrInvalidHeader(), what, base::Quote(line));
}

bool ValidArg(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Reads src in blocks and hands out lines, never holding more than the header limit
// (plus one block).
class LineReader {
 public:
  explicit LineReader(base::Reader& src) : src_(src) {}

  // The next line without its "\n".
  base::Result<std::string_view> Next() {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxHeaderSize) return TooLarge();
        std::string_view line(buf_.data() + pos_, nl - pos_);
        line_start_ = pos_;
        pos_ = nl + 1;
        return line;
      }
      if (buf_.size() >= kMaxHeaderSize) return TooLarge();
      size_t old = buf_.size();
      buf_.resize(old + 16384);
      auto n = src_.Read(std::span<char>(buf_.data() + old, 16384));
      if (!n) {
        buf_.resize(old);
        return base::Fail(n.error());
      }
      buf_.resize(old + *n);
      if (*n == 0) {
        return base::Fail(base::Errorf("%w: %w", ErrInvalidHeader(), base::ErrUnexpectedEOF()));
      }
    }
  }
  size_t line_start() const { return line_start_; }
  const std::string& buf() const { return buf_; }
  size_t pos() const { return pos_; }

 private:
  base::Result<std::string_view> TooLarge() {
    return base::Fail(
        base::Errorf("%w: header larger than %d bytes", ErrInvalidHeader(), kMaxHeaderSize));
  }
  base::Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
};
}  // namespace

base::Result<std::string> DecodeField(std::string_view text) {
  return base::Base64RawDecode(text);
}

base::Result<Header> ReadHeader(base::Reader& src, std::string& rest) {
  LineReader lr(src);
  QB_ASSIGN_OR_RETURN(std::string_view intro, lr.Next());
  if (intro != kVersionLine) return base::Fail(Bad("unexpected intro", intro));
  Header h;
  while (true) {
    QB_ASSIGN_OR_RETURN(std::string_view line, lr.Next());
    if (line.starts_with("---")) {
      auto parts = base::Split(line, " ");
      if (parts[0] != "---" || parts.size() != 2)
        return base::Fail(Bad("malformed closing line", line));
      auto mac = DecodeField(parts[1]);
      if (!mac || mac->size() != 32) return base::Fail(Bad("malformed closing line", line));
      h.mac = std::move(*mac);
      h.without_mac = lr.buf().substr(0, lr.line_start() + 3);
      rest = lr.buf().substr(lr.pos());
      return h;
    }
    if (!line.starts_with("->")) return base::Fail(Bad("unexpected line", line));
    auto parts = base::Split(line, " ");
    if (parts[0] != "->" || parts.size() < 2) return base::Fail(Bad("malformed stanza", line));
    for (size_t i = 1; i < parts.size(); ++i) {
      if (!ValidArg(parts[i])) return base::Fail(Bad("malformed stanza", line));
    }
    Stanza s;
    s.type = parts[1];
    s.args.assign(parts.begin() + 2, parts.end());
    while (true) {
      QB_ASSIGN_OR_RETURN(std::string_view body_line, lr.Next());
      if (body_line.size() > kColumns) return base::Fail(Bad("body line too long", body_line));
      auto b = DecodeField(body_line);
      if (!b) return base::Fail(Bad("malformed body line", body_line));
      s.body += *b;
      // Only the last line of a body is short (possibly empty).
      if (b->size() < kBytesPerLine) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

std::string MarshalWithoutMAC(const std::vector<Stanza>& stanzas) {
  std::string out(kVersionLine);
  out += '\n';
  for (const Stanza& s : stanzas) {
    out += "-> ";
    out += s.type;
    for (const auto& a : s.args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    std::string b64 = base::Base64RawEncode(s.body);
    for (size_t i = 0; i < b64.size(); i += kColumns) {
      out += b64.substr(i, kColumns);
      out += '\n';
    }
    // A body that fills its last line ends with an empty line.
    if (b64.size() % kColumns == 0) out += '\n';
  }
  out += "---";
  return out;
}

}  // namespace age::detail
