// The pairing payload shown as a QR code for a phone to scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

inline constexpr size_t kMaxPairingAddrs = 8;
inline constexpr size_t kMaxPairingKeys = 8;
inline constexpr size_t kMaxPairingText = 2048;

struct Pairing {
  int64_t v = 1;                           // "v": payload version, 1
  std::string agent_id;                    // "agent_id"
  std::string name;                        // "name": 1 to 64 characters
  std::vector<std::string> addrs;          // "addrs": "ip:port", 1 to 8
  std::string spki_sha256;                 // "spki_sha256": certificate pin
  std::vector<std::string> agent_pubkeys;  // "agent_pubkeys": age recipients, 1 to 8
  std::string pair_code;                   // "pair_code"

  // The first rule broken, as an error wrapping ErrBadPairing.
  base::Result<void> Validate() const;
  // The compact JSON text (keys in the order above), after Validate; refuses a text
  // longer than a QR code carries (2048 bytes).
  base::Result<std::string> Encode() const;
};

}  // namespace protocol
