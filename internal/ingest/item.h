// The texts that name where an item came from and what state it is in.
#pragma once

#include <string>
#include <string_view>

namespace ingest {

// Where an item came from: kSourceLAN or kSourceRelay.
using Source = std::string;
inline constexpr std::string_view kSourceLAN = "lan";
inline constexpr std::string_view kSourceRelay = "relay";

// An item's state, as stored in the items database.
using State = std::string;
inline constexpr std::string_view kStateReceiving = "receiving";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStateStored = "stored";
inline constexpr std::string_view kStateError = "error";

}  // namespace ingest
