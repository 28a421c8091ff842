// Terminal input: the parts every system shares.
#include "agent/ttyinput.h"

#include <cerrno>

#include "base/sys.h"

namespace agent {

bool stdinIsTerminal() {
  return isTerminal(0);
}

base::Result<stdinLine> readLineFrom(int fd) {
  stdinLine out;
  // One byte per read, retried on EINTR; any is set by the first byte, so a bare newline gives
  // empty text with any true, and an immediate end of input gives any false.
  for (;;) {
    char c;
    auto n = base::sys::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errno(errno));
    if (n == 0) break;
    out.any = true;
    if (c == '\n') break;
    out.text += c;
  }
  // Drops a trailing carriage return, so "abc\r\n" yields "abc".
  while (!out.text.empty() && (out.text.back() == '\r' || out.text.back() == '\n'))
    out.text.pop_back();
  return out;
}

base::Result<stdinLine> readStdinLine() {
  return readLineFrom(0);
}

base::Result<std::string> readHiddenLine(base::Writer& prompt, std::string_view text) {
  QB_ASSIGN_OR_RETURN(stdinLine line, readHiddenLineFrom(0, prompt, text));
  return line.text;
}

}  // namespace agent
