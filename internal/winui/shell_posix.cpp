// No Windows shell on this system.

#include "platform/winerror.h"
#include "winui/winui.h"

namespace winui {

namespace {
class noShell final : public shell {
 public:
  base::Result<void> ShellExecuteEx(shellExecuteInfo&) override {
    return base::Fail(platform::ErrUnsupported());
  }
  base::Result<void> Wait(void*) override { return base::Fail(platform::ErrUnsupported()); }
  base::Result<uint32_t> ExitCode(void*) override { return base::Fail(platform::ErrUnsupported()); }
  void Close(void*) override {}
  int MessageBox(std::string_view, std::string_view, uint32_t) override { return 0; }
};
}  // namespace

shell& SystemShell() {
  static noShell s;
  return s;
}

}  // namespace winui
