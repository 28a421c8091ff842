// Terminal input on POSIX systems: termios for the echo.
#include <termios.h>
#include <unistd.h>

#include "agent/ttyinput.h"

namespace agent {

namespace {

// Echo off while the user types, put back however the read ends.
class noEcho {
 public:
  explicit noEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~noEcho() {
    if (on_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
  }
  noEcho(const noEcho&) = delete;
  noEcho& operator=(const noEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

}  // namespace

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

base::Result<stdinLine> readHiddenLineFrom(int fd, base::Writer& prompt, std::string_view text) {
  base::Result<stdinLine> line = [&] {
    // Off before the prompt shows, so that nothing typed after it is ever echoed.
    noEcho quiet(fd);
    (void)prompt.Write(text);
    return readLineFrom(fd);
  }();
  (void)prompt.Write("\n");
  return line;
}

}  // namespace agent
