// Windows command lines: a program receives one text and splits it back into
// arguments by the parser's rules, so every argument is quoted for that parser.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform {

// One argument as the Windows command-line parser reads it back: "" for an empty
// argument; unchanged without space, tab, double quote or backslash; otherwise each
// double quote escaped with a backslash (the backslashes before it doubled), and the
// whole enclosed in double quotes when it holds a space or a tab (the backslashes
// before the closing quote doubled).
std::string EscapeArg(std::string_view arg);

// The arguments escaped and joined by single spaces.
std::string JoinArgs(std::span<const std::string> args);

}  // namespace platform
