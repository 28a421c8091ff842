// Terminal input on Windows: the console's input mode for the echo.
#include <windows.h>
// windows.h first
#include <io.h>

#include "agent/ttyinput.h"

namespace agent {

namespace {

HANDLE consoleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Echo off while the user types, put back however the read ends.
class noEcho {
 public:
  explicit noEcho(int fd) : h_(consoleOf(fd)) {
    if (GetConsoleMode(h_, &saved_)) {
      on_ = SetConsoleMode(h_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
  }
  ~noEcho() {
    if (on_) SetConsoleMode(h_, saved_);
  }
  noEcho(const noEcho&) = delete;
  noEcho& operator=(const noEcho&) = delete;

 private:
  HANDLE h_;
  DWORD saved_ = 0;
  bool on_ = false;
};

}  // namespace

bool isTerminal(int fd) {
  DWORD mode;
  return GetConsoleMode(consoleOf(fd), &mode) != 0;
}

base::Result<stdinLine> readHiddenLineFrom(int fd, base::Writer& prompt, std::string_view text) {
  base::Result<stdinLine> line = [&] {
    noEcho quiet(fd);
    (void)prompt.Write(text);
    return readLineFrom(fd);
  }();
  (void)prompt.Write("\n");
  return line;
}

}  // namespace agent
