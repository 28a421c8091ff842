// The program's own icon, drawn rather than shipped: a rounded square in a state
// colour carrying a white lens ring and a bar above it, at any size, as PNG bytes.
// The tray recolours it to show the service's state; the NAS packages get it at
// their fixed names and sizes through the hidden `dsm-icons` command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"

namespace agent {

struct rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const rgba&, const rgba&) = default;
};

inline constexpr rgba colorRunning{37, 99, 235, 255};     // #2563EB
inline constexpr rgba colorIdle{107, 114, 128, 255};      // #6B7280
inline constexpr rgba colorWarning{217, 119, 6, 255};     // #D97706
inline constexpr rgba colorDisabled{156, 163, 175, 255};  // #9CA3AF

// The n x n badge's pixels, row by row, four bytes each.
std::vector<uint8_t> badgePixels(rgba c, int n);
// The badge as PNG bytes (8-bit RGBA).
std::string trayIconPNG(rgba c, int n);
// The 32-pixel badge inside a one-image ICO container.
std::string trayIconICO(rgba c);

int cmdDSMIcons(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
