// The state of the Windows service as the faces name it.
#pragma once

#include <string>

namespace platform {

// 0 not installed, 1 stopped (transitions included), 2 running.
struct svcState {
  int value = 0;
  // "non installé", "arrêté" or "en marche" in the default language; any value other
  // than 1 and 2 reads as not installed.
  std::string String() const;
  friend bool operator==(svcState, svcState) = default;
};

inline constexpr svcState kSvcNotInstalled{0};
inline constexpr svcState kSvcStopped{1};
inline constexpr svcState kSvcRunning{2};

}  // namespace platform
