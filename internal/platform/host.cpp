// What every binding of the host interface shares: its errors.
#include "platform/host.h"

#include "base/format.h"
#include "i18n/i18n.h"

namespace platform {

const base::Error& ErrUnsupported() {
  static const base::Error e = i18n::New("platform: non disponible sur ce système");
  return e;
}

std::string WinErrno::text() const {
  // The system's own wording for the codes these helpers produce themselves.
  switch (code) {
    case kErrorObjectNotFound:
      return "The object identifier does not represent a valid object.";
    default:
      return base::Sprintf("Windows error %d", static_cast<int64_t>(code));
  }
}

base::Error WinError(uint32_t code) {
  return base::Error(std::make_shared<WinErrno>(code));
}

}  // namespace platform
