// ASCII armor: strict reading (canonical padded Base64, 64 columns, only white space
// around the markers) and writing.
#include "age/armor.h"

#include <algorithm>
#include <cstring>

#include "age/age.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/unicode.h"

namespace age {

namespace {
constexpr std::string_view kBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr size_t kBytesPerLine = 48;
constexpr size_t kColumns = 64;
// White space tolerated before and after the armor.
constexpr size_t kMaxWhitespace = 1024;
// No legitimate line comes near this; it bounds what one line can make us buffer.
constexpr size_t kMaxLine = kMaxWhitespace + 8;

base::Error Bad(std::string_view why) {
  return base::Errorf("%w: %s", ErrInvalidArmor(), why);
}
}  // namespace

// ---- writer ------------------------------------------------------------------------

base::Result<void> ArmorWriter::Start() {
  if (started_) return {};
  started_ = true;
  std::string begin(kBegin);
  begin += '\n';
  return dst_.Write(begin);
}

base::Result<void> ArmorWriter::EmitLines(bool final) {
  size_t full = pending_.size() / kBytesPerLine * kBytesPerLine;
  size_t take = final ? pending_.size() : full;
  if (take == 0) return {};
  std::string b64 = base::Base64Encode(std::string_view(pending_).substr(0, take));
  std::string out;
  out.reserve(b64.size() + b64.size() / kColumns + 1);
  for (size_t i = 0; i < b64.size(); i += kColumns) {
    out.append(b64, i, kColumns);
    out += '\n';
  }
  pending_.erase(0, take);
  return dst_.Write(out);
}

base::Result<void> ArmorWriter::Write(std::string_view data) {
  if (closed_) return base::Fail(base::New("armor: write after close"));
  QB_RETURN_IF_ERROR(Start());
  pending_.append(data);
  if (pending_.size() >= 64 * kBytesPerLine) return EmitLines(false);
  return {};
}

base::Result<void> ArmorWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  QB_RETURN_IF_ERROR(Start());
  QB_RETURN_IF_ERROR(EmitLines(true));
  std::string end(kEnd);
  end += '\n';
  return dst_.Write(end);
}

// ---- reader ------------------------------------------------------------------------

struct ArmorReader::Impl {
  explicit Impl(base::Reader& s) : src(s) {}

  base::Reader& src;
  std::string buf;  // bytes read from src and not yet used
  size_t pos = 0;
  bool src_eof = false;
  std::string unread;
  size_t unread_pos = 0;
  bool started = false;
  bool eof = false;
  base::Error err;

  base::Result<void> Fill() {
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    char tmp[4096];
    QB_ASSIGN_OR_RETURN(size_t n, src.Read(tmp));
    if (n == 0) src_eof = true;
    buf.append(tmp, n);
    return {};
  }

  // The next line without "\n" or "\r\n"; a last line may lack its end of line.
  base::Result<std::string> Line() {
    while (true) {
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos && nl - pos <= kMaxLine) {
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf.size() - pos > kMaxLine) return base::Fail(Bad("line too long"));
      if (src_eof) {
        if (buf.size() == pos)
          return base::Fail(base::Errorf("%w: %w", ErrInvalidArmor(), base::ErrUnexpectedEOF()));
        std::string line = buf.substr(pos);
        pos = buf.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      QB_RETURN_IF_ERROR(Fill());
    }
  }

  // What follows the end marker may only be a little white space.
  base::Result<void> DrainTrailing() {
    std::string rest = buf.substr(pos);
    pos = buf.size();
    while (!src_eof && rest.size() < kMaxWhitespace) {
      buf.clear();
      pos = 0;
      QB_RETURN_IF_ERROR(Fill());
      rest += buf;
      pos = buf.size();
    }
    if (rest.size() > kMaxWhitespace) rest.resize(kMaxWhitespace);
    if (!base::TrimSpace(rest).empty()) return base::Fail(Bad("trailing data after armored file"));
    if (rest.size() == kMaxWhitespace) return base::Fail(Bad("too much trailing white space"));
    return {};
  }

  // Decodes the next line of data into `unread`; sets eof at the end marker.
  base::Result<void> Next() {
    size_t skipped = 0;
    while (!started) {
      QB_ASSIGN_OR_RETURN(std::string line, Line());
      if (base::TrimSpace(line).empty()) {
        skipped += line.size() + 1;
        if (skipped > kMaxWhitespace) return base::Fail(Bad("too much leading white space"));
        continue;
      }
      if (line != kBegin) return base::Fail(Bad("invalid first line " + base::Quote(line)));
      started = true;
    }
    QB_ASSIGN_OR_RETURN(std::string line, Line());
    if (line == kEnd) {
      QB_RETURN_IF_ERROR(DrainTrailing());
      eof = true;
      return {};
    }
    if (line.empty()) return base::Fail(Bad("empty line in armored data"));
    if (line.size() > kColumns) return base::Fail(Bad("column limit exceeded"));
    auto data = base::Base64Decode(line);
    if (!data) return base::Fail(Bad("malformed Base64 line"));
    unread = std::move(*data);
    unread_pos = 0;
    if (unread.size() < kBytesPerLine) {
      // A short line is the last one: the end marker must follow. Its bytes are still
      // handed out before a failure found after them.
      auto end = Line();
      if (!end) {
        err = end.error();
        return {};
      }
      if (*end != kEnd) {
        err = Bad("invalid closing line " + base::Quote(*end));
        return {};
      }
      auto d = DrainTrailing();
      if (!d) {
        err = d.error();
      } else {
        eof = true;
      }
    }
    return {};
  }
};

ArmorReader::ArmorReader(base::Reader& src) : impl_(std::make_unique<Impl>(src)) {}
ArmorReader::~ArmorReader() = default;

base::Result<size_t> ArmorReader::Read(std::span<char> buf) {
  Impl& m = *impl_;
  size_t got = 0;
  while (got < buf.size()) {
    if (m.unread_pos < m.unread.size()) {
      size_t n = std::min(buf.size() - got, m.unread.size() - m.unread_pos);
      std::memcpy(buf.data() + got, m.unread.data() + m.unread_pos, n);
      m.unread_pos += n;
      got += n;
      continue;
    }
    if (m.err || m.eof) break;
    auto r = m.Next();
    if (!r) {
      m.err = r.error();
      break;
    }
  }
  if (got > 0) return got;
  if (m.err) return base::Fail(m.err);
  return size_t{0};
}

}  // namespace age
