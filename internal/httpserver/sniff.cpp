// Content sniffing: the ordered signature table, the first match wins.
#include "httpserver/sniff.h"

#include <cstdint>

namespace httpserver {

namespace {

// The returned types are string_views over string literals, which have static storage, so
// DetectContentType can hand them out without any ownership concerns.
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Counts tab, line feed, form feed, carriage return and space as white space. DetectContentType
// uses it to find where leading white space ends.
bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
// A byte that ends an HTML tag name.
bool IsTT(unsigned char b) {
  return b == ' ' || b == '>';
}

// One table entry. Its kind decides which matcher DetectContentType calls and which fields that
// matcher reads. The type field is returned unchanged on a match.
struct Sig {
  // kMP4 and kTextPlain entries leave pat and mask empty because their matchers inspect the data
  // directly.
  enum Kind { kExact, kMasked, kHTMLTag, kMP4, kTextPlain } kind;
  std::string_view pat;
  std::string_view mask;  // kMasked: same length as pat
  bool skip_ws = false;   // kMasked: leading white space is ignored
  std::string_view type;
};

// Literals with embedded NUL bytes need their size spelled out.
template <size_t N>
constexpr std::string_view B(const char (&s)[N]) {
  // N - 1 drops the terminating NUL but keeps any embedded NULs. Building the view from a plain
  // const char* would stop at the first zero byte.
  return std::string_view(s, N - 1);
}

constexpr Sig Exact(std::string_view pat, std::string_view type) {
  // kExact ignores skip_ws: its match is a plain prefix test on the untrimmed data.
  return {Sig::kExact, pat, {}, false, type};
}
constexpr Sig Masked(std::string_view mask, std::string_view pat, std::string_view type,
                     bool skip_ws = false) {
  return {Sig::kMasked, pat, mask, skip_ws, type};
}
constexpr Sig Tag(std::string_view tag) {
  // Every tag entry skips leading white space, so input like "  <html>" still matches.
  return {Sig::kHTMLTag, tag, {}, true, kHTML};
}

// Entries are tried in order and the first match wins. Tags come first, and kTextPlain must stay
// last because it accepts most input.
constexpr Sig kSignatures[] = {
    Tag("<!DOCTYPE HTML"),
    Tag("<HTML"),
    Tag("<HEAD"),
    Tag("<SCRIPT"),
    Tag("<IFRAME"),
    Tag("<H1"),
    Tag("<DIV"),
    Tag("<FONT"),
    Tag("<TABLE"),
    Tag("<A"),
    Tag("<STYLE"),
    Tag("<TITLE"),
    Tag("<B"),
    Tag("<BODY"),
    Tag("<BR"),
    Tag("<P"),
    Tag("<!--"),
    Masked(B("\xFF\xFF\xFF\xFF\xFF"), "<?xml", "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    Masked(B("\xFF\xFF\x00\x00"), B("\xFE\xFF\x00\x00"), "text/plain; charset=utf-16be"),
    Masked(B("\xFF\xFF\x00\x00"), B("\xFF\xFE\x00\x00"), "text/plain; charset=utf-16le"),
    Masked(B("\xFF\xFF\xFF\x00"), B("\xEF\xBB\xBF\x00"), kText),
    // Pictures.
    Exact(B("\x00\x00\x01\x00"), "image/x-icon"),
    Exact(B("\x00\x00\x02\x00"), "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked(B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"),
           B("RIFF\x00\x00\x00\x00WEBPVP"), "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),
    // Sound and video, in the order the rules prescribe.
    Masked(B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"),
           B("FORM\x00\x00\x00\x00"
             "AIFF"),
           "audio/aiff"),
    Masked("\xFF\xFF\xFF", "ID3", "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF", B("OggS\x00"), "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", B("MThd\x00\x00\x00\x06"), "audio/midi"),
    Masked(B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"),
           B("RIFF\x00\x00\x00\x00"
             "AVI "),
           "video/avi"),
    Masked(B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), B("RIFF\x00\x00\x00\x00WAVE"),
           "audio/wave"),
    {Sig::kMP4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts: 34 bytes of anything, then "LP".
    Masked(B("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"),
           B("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"),
           "application/vnd.ms-fontobject"),
    Exact(B("\x00\x01\x00\x00"), "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),
    // Archives; RAR as its authors define it.
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact(B("Rar!\x1A\x07\x00"), "application/x-rar-compressed"),
    Exact(B("Rar!\x1A\x07\x01\x00"), "application/x-rar-compressed"),
    Exact(B("\x00\x61\x73\x6D"), "application/wasm"),
    {Sig::kTextPlain, {}, {}, false, kText},  // last: anything without binary bytes
};

bool MatchMasked(const Sig& s, std::string_view data, size_t first_non_ws) {
  // Only entries built with skip_ws start matching after the leading white space. Other masked
  // entries are anchored at byte 0.
  if (s.skip_ws) data.remove_prefix(first_non_ws);
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    // Each data byte is ANDed with its mask byte before the comparison. A mask byte of 0x00 paired
    // with a pattern byte of 0x00 therefore accepts any byte at that position.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchTag(std::string_view tag, std::string_view data, size_t first_non_ws) {
  data.remove_prefix(first_non_ws);
  // The extra byte guarantees that data[tag.size()] exists for the terminator check below.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case onto upper case. For example, 'a' (0x61) becomes 0x41
    // ('A'). Non-letters in the tag, such as '<' or '!', must match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // letters in either case
    if (want != got) return false;
  }
  // The tag must be followed by a space or '>'. This keeps "<B" from matching "<BLOCKQUOTE" or
  // "<Bx".
  return IsTT(static_cast<unsigned char>(data[tag.size()]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = 0;
  // Reads the first four bytes as a big-endian box size.
  for (int i = 0; i < 4; ++i)
    box = box << 8 | static_cast<unsigned char>(data[i]);
  // The box must lie within the sniffed data and be a multiple of four. A zero-size box passes
  // this test but then matches nothing.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Scans the box in 4-byte steps from offset 8. For a 24-byte box it checks offsets 8, 16 and 20.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool MatchText(std::string_view data, size_t first_non_ws) {
  for (unsigned char b : data.substr(first_non_ws)) {
    // Rejects control bytes other than tab, LF, FF, CR and 0x1B. Bytes 0x20 and above, including
    // high bytes, are allowed.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Only the first kSniffLen bytes are examined, so later bytes can never change the result.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // first_non_ws is computed once and shared by the matchers. If the data is all white space, it
  // equals data.size().
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws])))
    ++first_non_ws;
  for (const Sig& s : kSignatures) {
    bool match = false;
    switch (s.kind) {
      case Sig::kExact:
        match = data.starts_with(s.pat);
        break;
      case Sig::kMasked:
        match = MatchMasked(s, data, first_non_ws);
        break;
      case Sig::kHTMLTag:
        match = MatchTag(s.pat, data, first_non_ws);
        break;
      case Sig::kMP4:
        match = MatchMP4(data);
        break;
      case Sig::kTextPlain:
        // Empty input reaches this point and passes, because the loop has nothing to reject. The
        // result is plain text.
        match = MatchText(data, first_non_ws);
        break;
    }
    if (match) return s.type;
  }
  // Reached only when a disallowed control byte makes the text check fail.
  return "application/octet-stream";
}

}  // namespace httpserver
