// Terminal input on POSIX systems: termios for the echo, byte-wise reads so that
// nothing past the line is taken from standard input.
#include "agent/ttyinput.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace agent {

namespace {

// Reads up to the first line feed (not kept), byte by byte.
base::Result<stdinLine> readLine(int fd) {
  stdinLine out;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errno(errno));
    if (n == 0) break;
    out.any = true;
    if (c == '\n') break;
    out.text += c;
  }
  while (!out.text.empty() && (out.text.back() == '\r' || out.text.back() == '\n'))
    out.text.pop_back();
  return out;
}

}  // namespace

bool stdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

base::Result<std::string> readHiddenLine(base::Writer& prompt, std::string_view text) {
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return base::Fail(base::Errno(errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Off before the prompt shows, so that nothing typed after it is ever echoed.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return base::Fail(base::Errno(errno));
  (void)prompt.Write(text);
  auto line = readLine(STDIN_FILENO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  (void)prompt.Write("\n");
  if (!line) return base::Fail(line.error());
  return line->text;
}

base::Result<stdinLine> readStdinLine() {
  return readLine(STDIN_FILENO);
}

}  // namespace agent
