// The item envelope: what a phone encrypts for the agent. "QLBK", a version byte, a
// big-endian header length, a JSON header, then exactly the header's size of content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace protocol {

inline constexpr std::string_view kMagic = "QLBK";
inline constexpr uint8_t kEnvelopeVersion = 1;
inline constexpr uint32_t kMaxHeaderLength = 65536;
inline constexpr int64_t kMaxContentSize = int64_t{10} << 30;  // 10 GiB

// The JSON header, fields in the order of the format.
struct Header {
  std::string item_id;                 // "item_id": a valid identifier
  std::string name;                    // "name": the file name
  std::optional<base::Time> taken_at;  // "taken_at": RFC 3339; absent when unknown
  int64_t size = 0;                    // "size": content length
  std::string sha256;                  // "sha256": content hash, lower-case hex
  std::string mime;                    // "mime": media type, may be empty
  std::string album;                   // "album": "a/b" folders; may be empty
  bool resend = false;                 // "resend": sent again by the phone

  // The first rule the header breaks, as an error wrapping ErrBadHeader.
  base::Result<void> Validate() const;
  // The JSON text (absent date, empty album and false resend left out).
  std::string JSON() const;
};

// Empty, or at most 8 "/"-separated parts of valid file names, under 256 bytes.
base::Result<void> ValidateAlbum(std::string_view album);

// Reads and checks the envelope's fixed part and header; the stream is left at the
// first content byte. Read failures of the stream pass through unchanged.
base::Result<Header> ReadHeader(base::Reader& r);

// The envelope's bytes before the content (magic, version, length, JSON), for writers.
std::string EncodeEnvelopeHeader(const Header& h);

// A reader of exactly h.size content bytes from r (positioned after the header). It
// hashes what it hands out and, after the last byte, fails when more bytes follow or
// the SHA-256 differs; only then does it report the end. Every later read repeats the
// first failure. `r` must outlive the reader.
std::unique_ptr<base::Reader> NewBodyReader(base::Reader& r, const Header& h);

}  // namespace protocol
