// Secrets typed on the command line: whether standard input is a terminal, and one
// line read from it without echo.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace agent {

// True when standard input is an interactive terminal (not a pipe or a file).
bool stdinIsTerminal();
bool isTerminal(int fd);

// One line of standard input without its line end (a last line without one is taken
// whole); false as the second value when the input ended before any byte.
struct stdinLine {
  std::string text;
  bool any = false;
};
base::Result<stdinLine> readStdinLine();
// The same from fd, read a byte at a time so that nothing after the line is taken.
base::Result<stdinLine> readLineFrom(int fd);

// One line typed on the terminal of standard input, without its line end: the echo is
// switched off, then the prompt written on `prompt`, and after the line a line end
// written there and the echo restored, whatever happens.
base::Result<std::string> readHiddenLine(base::Writer& prompt, std::string_view text);
// The same on the terminal fd; the echo stays on where it cannot be switched off.
base::Result<stdinLine> readHiddenLineFrom(int fd, base::Writer& prompt, std::string_view text);

}  // namespace agent
