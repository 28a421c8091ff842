// Names of the service states.
#include "platform/svcstate.h"

#include "i18n/i18n.h"

namespace platform {

std::string svcState::String() const {
  switch (value) {
    case 1:
      return std::string(i18n::D("arrêté"));
    case 2:
      return std::string(i18n::D("en marche"));
    default:
      return std::string(i18n::D("non installé"));
  }
}

}  // namespace platform
