// Windows only: the conversions at the border of every Win32 call. The program's
// strings are UTF-8; the system's are UTF-16.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// UTF-8 to UTF-16; ok is false when s is not valid UTF-8 (the result is then empty).
std::wstring Widen(std::string_view s, bool* ok = nullptr);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string Narrow(std::wstring_view s);
// A path for the wide calls: UTF-16 with forward slashes turned into backslashes.
std::wstring WidePath(std::string_view path, bool* ok = nullptr);
// A path from the system made into the program's form: UTF-8, forward slashes.
std::string PathFromWide(std::wstring_view path);
// The errno value that says the same as a Windows error code (EIO when none does).
int ErrnoFromWin(DWORD code);
// The system's message for a Windows error code, without its final period and line
// end; empty when the system has none.
std::string WinMessage(DWORD code);
// An errno error (Errno(ErrnoFromWin(code))) worded with the system's message for
// code, so that a Winsock failure says what happened rather than "unknown error".
Error ErrnoFromWinError(DWORD code);
// Winsock's message for an errno of the sockets (EADDRINUSE...), which the C library
// cannot word; empty for any other errno.
std::string WinErrnoText(int code);
// Sets errno from GetLastError() and returns -1, for the POSIX-shaped calls.
int FailLastError();

// An owned Win32 handle, closed on destruction.
class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE h) : h_(h) {}
  WinHandle(WinHandle&& o) noexcept : h_(o.release()) {}
  WinHandle& operator=(WinHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace base

#endif
