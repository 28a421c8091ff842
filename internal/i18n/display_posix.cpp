// No desktop display-language setting here: the locale variables decide alone.
#include "i18n/i18n.h"

namespace i18n {

std::vector<std::string> SystemDisplayLanguages() {
  return {};
}

}  // namespace i18n
