/*
 * Implements the Windows conversions: UTF-8 and UTF-16 strings and paths, and Windows or Winsock
 * error codes turned into errno values and readable messages. Widen and Narrow each call the
 * system converter twice, once to size the buffer and once to fill it, and the path helpers build
 * on them and swap slash direction. One table of Winsock codes serves ErrnoFromWin, which checks
 * it before a switch over file-system codes, and WinErrnoText, which goes the other way from errno
 * to wording.
 */
#include <winsock2.h>
// winsock2.h before windows.h
#include "base/win.h"

#include <cerrno>

namespace base {

std::wstring Widen(std::string_view s, bool* ok) {
  if (ok) *ok = true;
  if (s.empty()) return {};
  // With a null output buffer the call returns the needed length in UTF-16 units;
  // MB_ERR_INVALID_CHARS makes invalid input fail with 0 instead of being substituted, which is
  // how ok becomes false.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) {
    if (ok) *ok = false;
    return {};
  }
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(),
                      n);
  return w;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  // No error flag is passed, so the system substitutes for unpaired surrogates; a zero length
  // leaves the result empty.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring WidePath(std::string_view path, bool* ok) {
  std::wstring w = Widen(path, ok);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

std::string PathFromWide(std::wstring_view path) {
  // An extended-length UNC path such as \\?\UNC\server\share becomes //server/share: the
  // 8-character prefix is dropped, and the recursive call converts the rest and turns its
  // backslashes into slashes.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path.remove_prefix(8);
    return "//" + PathFromWide(path);
  }
  // A plain extended-length prefix is dropped, so \\?\C:\x becomes C:/x.
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  std::string s = Narrow(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

namespace {

// The Winsock codes and the errnos that say the same, both ways, with the errno's
// usual wording for where the system has none of its own (Wine has few).
struct WsaErrno {
  DWORD wsa;
  int err;
  const char* text;
};
// ErrnoFromWin matches rows on wsa and WinErrnoText on err; in either lookup the first matching
// row wins.
constexpr WsaErrno kWsaErrnos[] = {
    {WSAEADDRINUSE, EADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "cannot assign requested address"},
    {WSAECONNRESET, ECONNRESET, "connection reset by peer"},
    {WSAECONNREFUSED, ECONNREFUSED, "connection refused"},
    {WSAECONNABORTED, ECONNABORTED, "software caused connection abort"},
    {WSAETIMEDOUT, ETIMEDOUT, "connection timed out"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "operation now in progress"},
    {WSAEALREADY, EALREADY, "operation already in progress"},
    {WSAENOTSOCK, ENOTSOCK, "socket operation on non-socket"},
    {WSAEMSGSIZE, EMSGSIZE, "message too long"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT, "protocol not supported"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "operation not supported"},
    {WSAENETDOWN, ENETDOWN, "network is down"},
    {WSAENETUNREACH, ENETUNREACH, "network is unreachable"},
    {WSAENETRESET, ENETRESET, "network dropped connection on reset"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "no route to host"},
    {WSAENOTCONN, ENOTCONN, "transport endpoint is not connected"},
    {WSAEISCONN, EISCONN, "transport endpoint is already connected"},
    {WSAENOBUFS, ENOBUFS, "no buffer space available"},
    // The C library words these itself.
    {WSAEMFILE, EMFILE, nullptr},
    {WSAEACCES, EACCES, nullptr},
    {WSAEINVAL, EINVAL, nullptr},
    {WSAEINTR, EINTR, nullptr},
    {WSAEBADF, EBADF, nullptr},
    {WSAEFAULT, EFAULT, nullptr},
};

}  // namespace

std::string WinMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which LocalFree releases after
  // conversion; a code with no message returns 0 and gives an empty result.
  if (n == 0 || buf == nullptr) return {};
  std::wstring_view w(buf, n);
  // Line ends, spaces and periods are trimmed together from the end, so a message ending in
  // ".\r\n" loses all three.
  while (!w.empty() &&
         (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) {
    w.remove_suffix(1);
  }
  std::string s = Narrow(w);
  LocalFree(buf);
  return s;
}

Error ErrnoFromWinError(DWORD code) {
  int err = ErrnoFromWin(code);
  std::string m = WinMessage(code);
  // A code with neither words nor an errno of its own keeps at least its number.
  if (m.empty() && err == EIO) m = "Windows error " + std::to_string(code);
  return Errno(err, std::move(m));
}

std::string WinErrnoText(int code) {
  for (const auto& e : kWsaErrnos) {
    // Rows with a null text are skipped because the C library words those errnos itself, so such
    // errnos get an empty string; the system's message comes first, and the table's wording is
    // used only when the system has none.
    if (e.err != code || e.text == nullptr) continue;
    std::string m = WinMessage(e.wsa);
    return m.empty() ? e.text : m;
  }
  return {};
}

int ErrnoFromWin(DWORD code) {
  // Winsock codes are looked up in the shared table first; ERROR_SUCCESS gives 0, and a code found
  // in neither place falls to EIO.
  for (const auto& e : kWsaErrnos) {
    if (e.wsa == code) return e.err;
  }
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NO_UNICODE_TRANSLATION:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

int FailLastError() {
  // GetLastError is read first, before any other call in this function could replace the thread's
  // last error.
  errno = ErrnoFromWin(GetLastError());
  return -1;
}

}  // namespace base
