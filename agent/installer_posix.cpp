// Without the Windows desktop: no message boxes (the graphical uninstall is refused), no
// elevation prompt, no console sessions to start a tray in and no applications list.
#include "agent/cmdutil.h"
#include "agent/installer.h"
#include "agent/svccmds.h"
#include "platform/host.h"
#include "platform/syscmd.h"
#include "platform/winerror.h"
#include "winui/winui.h"

namespace agent {

namespace {

class posixDesktop final : public installerDesktop {
 public:
  bool Graphical() override { return false; }
  base::Result<std::string> Executable() override { return executable(); }
  bool Elevated() override { return processElevated(); }
  base::Result<uint32_t> RunElevated(std::string_view program,
                                     const std::vector<std::string>& args) override {
    return winui::RunElevated(program, args);
  }
  int Message(std::string_view text, uint32_t flags) override {
    return winui::Message(text, flags);
  }
  base::Error Run(std::string_view name, const std::vector<std::string>& args) override {
    return platform::execRunner(name, args).err;
  }
  base::Result<void> StartDetached(std::string_view, std::string_view) override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<void> DeleteUninstallKey() override {
    return base::Fail(platform::ErrUnsupported());
  }
  void LaunchTrayInSession(std::string_view, const std::vector<std::string>&) override {}
  std::string Getenv(std::string_view name) override { return platform::SystemHost().Getenv(name); }
};

}  // namespace

installerDesktop& systemDesktop() {
  static posixDesktop d;
  return d;
}

}  // namespace agent
