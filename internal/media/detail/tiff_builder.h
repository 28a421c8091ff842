// Builds small TIFF structures byte by byte, so tests can shape DNG-like files and EXIF
// blocks that no camera writes (loops, oversized counts, odd types).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace media::detail {

class TiffBuilder {
 public:
  struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT (value in the first two bytes), 4 LONG, any other kept as is
    uint32_t count;
    uint32_t value;
  };

  explicit TiffBuilder(bool little = true) : little_(little) {
    b_ = little ? "II" : "MM";
    Put16(42);
    Put32(0);
  }

  uint32_t Here() const { return static_cast<uint32_t>(b_.size()); }
  // Appends raw bytes at an even offset and returns where they start.
  uint32_t Append(std::string_view bytes) {
    if (b_.size() % 2) b_.push_back('\0');
    uint32_t at = Here();
    b_.append(bytes);
    return at;
  }
  uint32_t AppendLongs(const std::vector<uint32_t>& v) {
    if (b_.size() % 2) b_.push_back('\0');
    uint32_t at = Here();
    for (uint32_t x : v)
      Put32(x);
    return at;
  }
  // Appends a directory and returns its offset.
  uint32_t AddIfd(const std::vector<Entry>& entries, uint32_t next = 0) {
    if (b_.size() % 2) b_.push_back('\0');
    uint32_t at = Here();
    Put16(static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
      Put16(e.tag);
      Put16(e.type);
      Put32(e.count);
      if (e.type == 3) {
        Put16(static_cast<uint16_t>(e.value));
        Put16(0);
      } else {
        Put32(e.value);
      }
    }
    Put32(next);
    return at;
  }
  void SetFirstIfd(uint32_t off) { Patch32(4, off); }
  // Points the directory at ifd to the next one in its chain.
  void SetNext(uint32_t ifd, uint32_t next) {
    uint32_t n = little_ ? (uint8_t(b_[ifd]) | uint8_t(b_[ifd + 1]) << 8)
                         : (uint8_t(b_[ifd]) << 8 | uint8_t(b_[ifd + 1]));
    Patch32(ifd + 2 + 12 * n, next);
  }
  const std::string& bytes() const { return b_; }

 private:
  void Put16(uint16_t v) {
    char c[2];
    if (little_) {
      c[0] = char(v), c[1] = char(v >> 8);
    } else {
      c[0] = char(v >> 8), c[1] = char(v);
    }
    b_.append(c, 2);
  }
  void Put32(uint32_t v) {
    b_.resize(b_.size() + 4);
    Patch32(Here() - 4, v);
  }
  void Patch32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
      int shift = little_ ? 8 * i : 8 * (3 - i);
      b_[at + i] = char(v >> shift);
    }
  }

  bool little_;
  std::string b_;
};

// A JPEG of only its start marker, an EXIF APP1 segment holding tiff, and its end.
inline std::string JpegWithExif(std::string_view tiff) {
  std::string app1 = std::string("Exif\0\0", 6) + std::string(tiff);
  std::string out = "\xFF\xD8\xFF\xE1";
  out.push_back(char((app1.size() + 2) >> 8));
  out.push_back(char((app1.size() + 2) & 0xFF));
  out += app1;
  out += "\xFF\xD9";
  return out;
}

}  // namespace media::detail
