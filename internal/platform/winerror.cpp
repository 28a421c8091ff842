// Windows error values and the unsupported-facility error.
#include "platform/winerror.h"

#include "i18n/i18n.h"

namespace platform {

const base::Error& ErrUnsupported() {
  static const base::Error e = i18n::New("platform: non pris en charge sur ce système");
  return e;
}

std::string WindowsError::text() const {
  if (!msg.empty()) return msg;
  // The system's own wording for the codes the helpers produce themselves.
  if (code == kErrorObjectNotFound)
    return "The object identifier does not represent a valid object.";
  return "Windows error " + std::to_string(code);
}

base::Error WinError(uint32_t code, std::string text) {
  return base::Error(std::make_shared<WindowsError>(code, std::move(text)));
}

uint32_t WinErrorCode(const base::Error& err) {
  const auto* w = base::As<WindowsError>(err);
  return w ? w->code : 0;
}

}  // namespace platform
