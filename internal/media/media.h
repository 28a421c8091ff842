// What a photo or video file is, read from its name and a few of its bytes without
// decoding any picture: the MIME type of a name, the EXIF orientation of a JPEG or DNG,
// and where a DNG keeps its embedded JPEG preview. Every reader is bounded and never
// fails: damaged or hostile input gives the empty answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace media {

// A random-access byte source (a file, a stretch of a file, bytes in memory).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at off and returns how many were read; fewer than
  // asked at the end of the source or on a read error.
  virtual size_t ReadAt(std::span<char> buf, int64_t off) const = 0;
};

// Bytes held in memory (tests, fuzzing). The bytes must outlive the reader.
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  size_t ReadAt(std::span<char> buf, int64_t off) const override;

 private:
  std::string_view data_;
};

// An open file descriptor it does not own, read with pread.
class FdReaderAt final : public ReaderAt {
 public:
  explicit FdReaderAt(int fd) : fd_(fd) {}
  size_t ReadAt(std::span<char> buf, int64_t off) const override;

 private:
  int fd_;
};

// The MIME type of a file name, from its lower-cased extension; nullopt when the
// extension is not one the photo store knows (or there is none).
std::optional<std::string_view> MIME(std::string_view name);

// The EXIF orientation (1 to 8) of a "image/jpeg" or "image/x-adobe-dng" file of
// `size` bytes; 1 for every other type and whenever nothing valid is found.
int Orientation(const ReaderAt& r, int64_t size, std::string_view mime);

// Where the largest embedded JPEG preview of a DNG file lies.
struct Preview {
  int64_t offset = 0;
  int64_t length = 0;
  friend bool operator==(const Preview&, const Preview&) = default;
};
std::optional<Preview> DNGPreview(const ReaderAt& r, int64_t size);

// The most bytes one metadata read may ask for.
inline constexpr int64_t kMaxRead = 4 << 20;

}  // namespace media
