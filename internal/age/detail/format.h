// The text header of an age file: parsing with canonical-encoding checks, and writing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "age/age.h"
#include "base/error.h"
#include "base/io.h"

namespace age::detail {

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;          // 32 bytes
  std::string without_mac;  // the bytes the MAC covers: up to and including "---"
};

// Reads a header from src, consuming at most kMaxHeaderSize bytes of it. Bytes read
// past the header are left in `rest` for the payload.
base::Result<Header> ReadHeader(base::Reader& src, std::string& rest);

// The header text up to and including "---" (what the MAC covers).
std::string MarshalWithoutMAC(const std::vector<Stanza>& stanzas);

// Strict unpadded Base64 of header fields (no line breaks, canonical trailing bits).
base::Result<std::string> DecodeField(std::string_view text);

}  // namespace age::detail
