// Identifiers and pair codes from the secure random source.
#include "protocol/ids.h"

#ifndef _WIN32
#include <sys/random.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/encoding.h"

namespace protocol {

namespace {
// Identifiers and codes are worthless without real randomness: stop the process.
void FillRandom(std::span<unsigned char> out) {
#ifdef _WIN32
  // The system's source, which aborts the process when it has none.
  base::RandomBytes(out);
#else
  // getrandom may return fewer bytes than asked, so the loop keeps asking for the remainder until
  // out is full.
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call; asking again is enough.
      if (errno == EINTR) continue;
      std::string msg =
          std::string("protocol: crypto/rand indisponible : ") + std::strerror(errno) + "\n";
      (void)!write(2, msg.data(), msg.size());
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
#endif
}
}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  FillRandom(b);
  // Forces the version nibble to 4: byte 6 becomes hex characters 12 and 13, which sit at
  // positions 14 and 15 once the dashes are added, so position 14 reads '4'.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, so position 19 of the text is one of 8, 9, a or b, exactly what
  // IsValidUUID checks.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool IsValidUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 is the version digit and position 19 the variant digit, the two places NewUUID
  // fixes.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool IsSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NewPairCode() {
  unsigned char b[10];
  FillRandom(b);
  std::string code;
  for (unsigned char c : b)
    code.push_back(kPairCodeAlphabet[c & 31]);
  return code;
}

bool IsValidPairCode(std::string_view s) {
  if (s.size() < 8 || s.size() > 32) return false;
  for (char c : s) {
    if (kPairCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace protocol
