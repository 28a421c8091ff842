// MIME table, EXIF orientation and DNG preview readers over a bounded byte source.
#include "media/media.h"

#ifdef _WIN32
#include "base/sys.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace media {

// Copies as much of buf as the held bytes allow. It returns 0 for a negative offset or one at or
// past the end, and a short count near the end: with 10 bytes held, off 8 and a 4-byte buf, it
// copies 2.
size_t BytesReaderAt::ReadAt(std::span<char> buf, int64_t off) const {
  if (off < 0 || static_cast<uint64_t>(off) >= data_.size()) return 0;
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

// pread may return fewer bytes than asked, so the loop continues until the buffer is full, pread
// reports end of file (0), or an error. A short total therefore means end of file or failure, and
// ReadExact treats either one as no data.
size_t FdReaderAt::ReadAt(std::span<char> buf, int64_t off) const {
  size_t done = 0;
  while (done < buf.size()) {
#ifdef _WIN32
    ssize_t n = base::sys::pread(fd_, buf.data() + done, buf.size() - done,
                                 off + static_cast<int64_t>(done));
#else
    ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
#endif
    // An interrupted call is retried at the same position instead of ending the read early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

namespace {

// The keys are lower-case and include the dot, which matches what MIME passes after
// LowerExtension. The table is heap-allocated once and never freed, so it stays valid during
// static destruction.
const std::unordered_map<std::string, std::string_view>& MimeTable() {
  static const auto* table = new std::unordered_map<std::string, std::string_view>{
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},       {".heic", "image/heic"},
      {".heif", "image/heif"}, {".png", "image/png"},         {".mov", "video/quicktime"},
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},         {".3gp", "video/3gpp"},
      {".3g2", "video/3gpp2"}, {".avi", "video/x-msvideo"},   {".gif", "image/gif"},
      {".webp", "image/webp"}, {".dng", "image/x-adobe-dng"},
  };
  return *table;
}

// Exactly n bytes at off, or nothing: refuses negative offsets, reads past the end and
// anything over kMaxRead, so that no field of a file can make us allocate much.
std::optional<std::string> ReadExact(const ReaderAt& r, int64_t size, int64_t off, int64_t n) {
  // The checks are ordered so that nothing overflows: n <= size is tested first, so size - n
  // cannot underflow. For example, size 100, off 98 and n 4 are refused because 98 > 96.
  if (off < 0 || n < 0 || n > kMaxRead || n > size || off > size - n) return std::nullopt;
  std::string buf(static_cast<size_t>(n), '\0');
  if (r.ReadAt(std::span<char>(buf.data(), buf.size()), off) != buf.size()) return std::nullopt;
  return buf;
}

// The four value bytes are kept in file order and decoded later with the owning Tiff's byte order.
struct IfdEntry {
  uint16_t typ = 0;
  uint32_t count = 0;
  unsigned char value[4] = {};
};
using Ifd = std::map<uint16_t, IfdEntry>;

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kTagNewSubfileType = 254;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagSubIFDs = 330;
constexpr uint16_t kTagJPEGOffset = 513;
constexpr uint16_t kTagJPEGLength = 514;
// This cap bounds a directory to 1000 × 12 bytes of entries before anything is parsed.
constexpr uint32_t kMaxEntries = 1000;
// This caps the SubIFDs offset list read by Longs.
constexpr uint32_t kMaxSubIFDs = 16;
// This caps how many directories DNGPreview visits, counting the unreadable ones.
constexpr int kMaxDirs = 32;
// This caps how many segment heads JpegExif reads.
constexpr int kMaxSegments = 64;

// A TIFF structure held in memory with its byte order; offsets count from its start.
class Tiff {
 public:
  Tiff(std::string bytes, bool little) : b_(std::move(bytes)), little_(little) {}

  uint64_t size() const { return b_.size(); }
  // Decodes with the file's byte order: bytes 01 02 give 0x0201 for "II" and 0x0102 for "MM".
  uint16_t U16At(const unsigned char* p) const {
    return little_ ? static_cast<uint16_t>(p[0] | p[1] << 8)
                   : static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  uint32_t U32At(const unsigned char* p) const {
    return little_ ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                      uint32_t{p[3]} << 24)
                   : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
                      uint32_t{p[3]});
  }
  // Callers check bounds first.
  uint16_t U16(uint64_t off) const { return U16At(data() + off); }
  uint32_t U32(uint64_t off) const { return U32At(data() + off); }

  // The directory at o; nullopt when it does not fit in the bytes held.
  std::optional<Ifd> ReadIfd(uint64_t o) const {
    // The bounds are computed in 64 bits, so an offset near 2^32 cannot wrap past the size test.
    if (o + 2 > size()) return std::nullopt;
    uint32_t n = U16(o);
    // Each entry is 12 bytes: three entries at offset 8 need the bytes up to 8 + 2 + 36 = 46.
    if (n > kMaxEntries || o + 2 + 12 * uint64_t{n} > size()) return std::nullopt;
    Ifd ifd;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t e = o + 2 + 12 * uint64_t{i};
      IfdEntry entry;
      // Within an entry, the tag is at e, the type at e+2, the count at e+4 and the value field at
      // e+8.
      entry.typ = U16(e + 2);
      entry.count = U32(e + 4);
      std::memcpy(entry.value, data() + e + 8, 4);
      ifd[U16(e)] = entry;  // a repeated tag: the later entry wins
    }
    return ifd;
  }

  // The single SHORT or LONG value of a tag.
  std::optional<uint32_t> UintValue(const Ifd& ifd, uint16_t tag) const {
    auto it = ifd.find(tag);
    // Only a count of exactly 1 is accepted. A SHORT value sits in the first two bytes of the
    // field, which is where U16At reads it in both byte orders.
    if (it == ifd.end() || it->second.count != 1) return std::nullopt;
    if (it->second.typ == kShort) return U16At(it->second.value);
    if (it->second.typ == kLong) return U32At(it->second.value);
    return std::nullopt;
  }

  // A LONG list of at most kMaxSubIFDs offsets (inline when there is one).
  std::vector<uint32_t> Longs(const Ifd& ifd, uint16_t tag) const {
    auto it = ifd.find(tag);
    if (it == ifd.end() || it->second.typ != kLong) return {};
    uint32_t count = it->second.count;
    // A single LONG fits in the value field itself, so there is no offset to follow.
    if (count == 1) return {U32At(it->second.value)};
    // After the count-1 case, this rejects a count of 0 or one above kMaxSubIFDs.
    if (count < 2 || count > kMaxSubIFDs) return {};
    uint64_t at = U32At(it->second.value);
    // The whole list must lie inside the bytes held; otherwise no offsets are returned at all.
    if (at + 4 * uint64_t{count} > size()) return {};
    std::vector<uint32_t> out(count);
    for (uint32_t i = 0; i < count; i++)
      out[i] = U32(at + 4 * uint64_t{i});
    return out;
  }

 private:
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(b_.data()); }
  std::string b_;
  bool little_;
};

// first_ifd is taken from the header unchecked; ReadIfd is what refuses it if it does not fit.
struct ParsedTiff {
  Tiff tiff;
  uint32_t first_ifd;
};

std::optional<ParsedTiff> ParseTiff(std::string bytes) {
  // The header is 8 bytes: the byte-order mark, the 16-bit value 42, then the 32-bit
  // first-directory offset.
  if (bytes.size() < 8) return std::nullopt;
  bool little;
  if (bytes.compare(0, 2, "II") == 0) {
    little = true;
  } else if (bytes.compare(0, 2, "MM") == 0) {
    little = false;
  } else {
    return std::nullopt;
  }
  Tiff t(std::move(bytes), little);
  if (t.U16(2) != 42) return std::nullopt;
  uint32_t first = t.U32(4);
  return ParsedTiff{std::move(t), first};
}

// The TIFF bytes of a JPEG's EXIF block, found by walking its segments with small reads.
std::optional<std::string> JpegExif(const ReaderAt& r, int64_t size) {
  // The data must begin with the JPEG start marker FF D8, or there is no EXIF to look for.
  auto soi = ReadExact(r, size, 0, 2);
  if (!soi || static_cast<unsigned char>((*soi)[0]) != 0xFF ||
      static_cast<unsigned char>((*soi)[1]) != 0xD8) {
    return std::nullopt;
  }
  int64_t pos = 2;
  for (int i = 0; i < kMaxSegments; i++) {
    // Each segment head is FF, a marker byte, and a big-endian length that counts itself but not
    // the marker.
    auto head = ReadExact(r, size, pos, 4);
    if (!head) return std::nullopt;
    auto* h = reinterpret_cast<const unsigned char*>(head->data());
    if (h[0] != 0xFF) return std::nullopt;
    unsigned char marker = h[1];
    // End of image or start of scan ends the search, since the metadata segments come before
    // these.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // The payload is length - 2 bytes at pos + 4, and the next head is at pos + 2 + length. For
    // example, length 16 at pos 2 gives a 14-byte payload at 6 and the next head at 20.
    int64_t length = h[2] << 8 | h[3];
    if (length < 2) return std::nullopt;
    // An APP1 segment whose payload is unreadable or lacks the "Exif\0\0" prefix is skipped, and
    // the walk goes on.
    if (marker == 0xE1) {
      auto payload = ReadExact(r, size, pos + 4, length - 2);
      if (payload && payload->size() >= 6 &&
          payload->compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) {
        return payload->substr(6);
      }
    }
    pos += length + 2;
  }
  return std::nullopt;
}

// The extension lower-cased with Unicode's simple mappings, as far as they matter for
// an ASCII table: "İ" (U+0130) is the one non-ASCII letter whose lower case is a letter
// of the table; every other non-ASCII byte is kept and can match nothing.
std::string LowerExtension(std::string_view ext) {
  std::string out;
  out.reserve(ext.size());
  for (size_t i = 0; i < ext.size(); i++) {
    unsigned char c = static_cast<unsigned char>(ext[i]);
    if (c == 0xC4 && i + 1 < ext.size() && static_cast<unsigned char>(ext[i + 1]) == 0xB0) {
      out.push_back('i');
      i++;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    }
  }
  return out;
}

// Only the first min(size, kMaxRead) bytes are held, so directories and values beyond them read as
// absent. A negative size is refused before min can pass it on.
std::optional<ParsedTiff> DngHead(const ReaderAt& r, int64_t size) {
  if (size < 0) return std::nullopt;
  auto head = ReadExact(r, size, 0, std::min(size, kMaxRead));
  if (!head) return std::nullopt;
  return ParseTiff(std::move(*head));
}

}  // namespace

// Scans back from the end for the last dot; a slash or backslash reached first gives nullopt, so a
// dot in a directory name does not count. For example, "a/b.JPG" looks up ".jpg" and gives
// "image/jpeg", while "x.d/file" gives nullopt.
std::optional<std::string_view> MIME(std::string_view name) {
  size_t i = name.size();
  while (i > 0) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return std::nullopt;
    if (c == '.') break;
    i--;
  }
  if (i == 0) return std::nullopt;
  // The dot is kept in the lookup key, matching the table's keys.
  auto it = MimeTable().find(LowerExtension(name.substr(i - 1)));
  if (it == MimeTable().end()) return std::nullopt;
  return it->second;
}

// Only JPEG and DNG are read; any other MIME type, any failure, or a value outside 1 to 8 gives 1.
int Orientation(const ReaderAt& r, int64_t size, std::string_view mime) {
  std::optional<ParsedTiff> t;
  if (mime == "image/jpeg") {
    auto exif = JpegExif(r, size);
    if (!exif) return 1;
    t = ParseTiff(std::move(*exif));
  } else if (mime == "image/x-adobe-dng") {
    t = DngHead(r, size);
  } else {
    return 1;
  }
  if (!t) return 1;
  // Only the first directory is consulted for the orientation tag.
  auto ifd = t->tiff.ReadIfd(t->first_ifd);
  if (!ifd) return 1;
  auto v = t->tiff.UintValue(*ifd, kTagOrientation);
  if (!v || *v < 1 || *v > 8) return 1;
  return static_cast<int>(*v);
}

std::optional<Preview> DNGPreview(const ReaderAt& r, int64_t size) {
  auto t = DngHead(r, size);
  if (!t) return std::nullopt;
  const Tiff& tiff = t->tiff;

  // Breadth-first over sub-directories and next-directory chains; the visited set cuts
  // loops and the count bounds the work on hostile files.
  std::deque<uint32_t> queue{t->first_ifd};
  std::set<uint32_t> seen;
  std::vector<std::optional<Ifd>> visited;
  // Every directory taken from the queue counts toward kMaxDirs, even one that fails to read.
  while (!queue.empty() && visited.size() < kMaxDirs) {
    uint32_t o = queue.front();
    queue.pop_front();
    // Offset 0 ends a chain, and a repeated offset is dropped before it can loop.
    if (o == 0 || !seen.insert(o).second) continue;
    auto ifd = tiff.ReadIfd(o);
    if (ifd) {
      for (uint32_t sub : tiff.Longs(*ifd, kTagSubIFDs))
        queue.push_back(sub);
      // The next-directory offset follows the entry table. ReadIfd has already checked that o + 2
      // fits, so U16(o) is in bounds here.
      uint64_t next = uint64_t{o} + 2 + 12 * uint64_t{tiff.U16(o)};
      if (next + 4 <= tiff.size()) queue.push_back(tiff.U32(next));
    }
    // Failed reads are stored too, so they use up the kMaxDirs budget.
    visited.push_back(std::move(ifd));
  }

  std::optional<Preview> best;
  for (const auto& ifd : visited) {
    if (!ifd) continue;
    std::optional<uint32_t> start, length;
    // A JPEG offset and length pair is preferred. Otherwise a strip is used only when the low bit
    // of NewSubfileType is set and compression is 6 or 7.
    auto jo = tiff.UintValue(*ifd, kTagJPEGOffset), jl = tiff.UintValue(*ifd, kTagJPEGLength);
    if (jo && jl) {
      start = jo, length = jl;
    } else {
      auto so = tiff.UintValue(*ifd, kTagStripOffsets),
           sl = tiff.UintValue(*ifd, kTagStripByteCounts);
      auto sub = tiff.UintValue(*ifd, kTagNewSubfileType);
      auto comp = tiff.UintValue(*ifd, kTagCompression);
      if (so && sl && sub && (*sub & 1) && comp && (*comp == 6 || *comp == 7))
        start = so, length = sl;
    }
    if (!start) continue;
    int64_t s = *start, n = *length;
    // s and n come from 32-bit values, so s + n cannot overflow in 64 bits. Only a strictly longer
    // candidate replaces the current best, so on a tie the directory visited first wins.
    if (s + n > size || n < 4 || (best && n <= best->length)) continue;
    // A candidate must start with the JPEG start marker, checked with a 2-byte read.
    auto magic = ReadExact(r, size, s, 2);
    if (!magic || static_cast<unsigned char>((*magic)[0]) != 0xFF ||
        static_cast<unsigned char>((*magic)[1]) != 0xD8) {
      continue;
    }
    best = Preview{s, n};
  }
  return best;
}

}  // namespace media
