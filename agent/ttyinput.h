// Secrets typed on the command line: whether standard input is a terminal, and one
// line read from it without echo.
#pragma once

#include <string>

#include "base/error.h"

namespace agent {

// True when standard input is an interactive terminal (not a pipe or a file).
bool stdinIsTerminal();

// One line typed on the terminal of standard input, without its line end, with the
// echo switched off while it is typed (and restored after, whatever happens).
base::Result<std::string> readHiddenLine();

// One line of standard input without its line end (a last line without one is taken
// whole); false as the second value when the input ended before any byte.
struct stdinLine {
  std::string text;
  bool any = false;
};
base::Result<stdinLine> readStdinLine();

}  // namespace agent
