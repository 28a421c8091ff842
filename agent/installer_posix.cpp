// Without the Windows desktop: no message boxes (the graphical uninstall is refused), no
// elevation prompt, no console sessions to start a tray in and no applications list.
#include "agent/installer.h"
#include "platform/winerror.h"

namespace agent {

namespace {

class posixDesktop final : public sharedDesktop {
 public:
  bool Graphical() override { return false; }
  base::Result<void> StartDetached(std::string_view, std::string_view) override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<void> DeleteUninstallKey() override {
    return base::Fail(platform::ErrUnsupported());
  }
  void LaunchTrayInSession(std::string_view, const std::vector<std::string>&) override {}
};

}  // namespace

installerDesktop& systemDesktop() {
  static posixDesktop d;
  return d;
}

}  // namespace agent
