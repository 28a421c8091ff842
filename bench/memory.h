// Resident memory of a benchmark's own process, read from /proc/self/status, so that a
// benchmark can report how far its memory rose while it streamed a large body.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qbbench {

// A line of /proc/self/status in KiB ("VmRSS:" resident now, "VmHWM:" peak).
inline int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size());
  }
  return 0;
}

// Starts the peak ("VmHWM:") again from the resident memory of now.
inline void ResetPeakRSS() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// How far the peak resident memory rose above what was resident when it was made.
class PeakGrowth {
 public:
  PeakGrowth() {
    ResetPeakRSS();
    before_ = StatusKiB("VmRSS:");
  }
  int64_t KiB() const { return StatusKiB("VmHWM:") - before_; }

 private:
  int64_t before_ = 0;
};

}  // namespace qbbench
