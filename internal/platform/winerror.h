// Errors of the host system's own facilities: Windows error codes as values, and the
// one error every facility gives on a system that does not have it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

// The facility (service manager, registry, access lists, event log ...) does not exist
// on this system: "platform: non pris en charge sur ce système".
const base::Error& ErrUnsupported();

// A Windows error code (ERROR_FILE_NOT_FOUND 2, ERROR_CANCELLED 1223,
// ERROR_OBJECT_NOT_FOUND 4312 ...) with the system's text for it.
class WindowsError final : public base::ErrorNode {
 public:
  WindowsError(uint32_t code, std::string text) : code(code), msg(std::move(text)) {}
  std::string text() const override;
  std::string_view type_name() const override { return "syscall.Errno"; }
  uint32_t code;
  std::string msg;  // the system's message; empty gives "Windows error <code>"
};

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorObjectNotFound = 4312;

base::Error WinError(uint32_t code, std::string text = {});
// The code of the first WindowsError in err's tree; 0 when there is none.
uint32_t WinErrorCode(const base::Error& err);

}  // namespace platform
