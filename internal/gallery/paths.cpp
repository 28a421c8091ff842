// Hidden and local relative paths, the order of folders in a listing, and opening a
// path without leaving its folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "gallery/detail/paths.h"
#include "gallery/gallery.h"

namespace gallery::detail {

bool TrashName(std::string_view name) {
#ifdef _WIN32
  return base::EqualFold(name, kTrashDirName);
#else
  return name == kTrashDirName;
#endif
}

bool HiddenPath(std::string_view rel) {
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t end = rel.find('/', start);
    std::string_view part =
        rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (first && TrashName(part)) return true;
    if (part.starts_with('.')) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

namespace {

// Names that Windows gives to devices whatever the folder (NUL, COM1, ...), also with an
// extension or trailing spaces. A photos folder shared with Windows machines must not
// let a caller name one.
bool ReservedName(std::string_view part) {
  size_t stop = part.find('.');
  std::string_view base = part.substr(0, stop);
  while (base.ends_with(' '))
    base.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base::AsciiEqualFold(base, name)) return true;
  }
  if (base.size() > 3 && (base::AsciiEqualFold(base.substr(0, 3), "COM") ||
                          base::AsciiEqualFold(base.substr(0, 3), "LPT"))) {
    std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;  // ¹ ² ³
  }
  return false;
}

}  // namespace

bool LocalPath(std::string_view rel) {
  if (rel.empty() || rel.find(':') != rel.npos || rel.find('\0') != rel.npos) return false;
  if (!base::IsLocalPath(rel)) return false;
  for (std::string_view rest = rel;;) {
    const size_t slash = rest.find('/');
    if (ReservedName(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool IsDay(std::string_view name) {
  return name.size() == 10 && name[4] == '-' && name[7] == '-';
}

namespace {

// A decimal integer with an optional sign that fits in 64 bits, as year folders are.
bool ParseFolderInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  }
  return base::ParseInt64(s, out);
}

}  // namespace

bool FolderLess(std::string_view a, std::string_view b) {
  // Kinds: 0 integers, 1 days, 2 other names. Within a kind the order of the kind; equal
  // keys fall back to the bytes, so the order is total and the listing stable.
  int64_t ia = 0, ib = 0;
  int ka = ParseFolderInt(a, ia) ? 0 : IsDay(a) ? 1 : 2;
  int kb = ParseFolderInt(b, ib) ? 0 : IsDay(b) ? 1 : 2;
  if (ka != kb) return ka < kb;
  switch (ka) {
    case 0:
      if (ia != ib) return ia > ib;
      return a < b;
    case 1:
      return a > b;
    default: {
      std::string la = base::ToLower(a), lb = base::ToLower(b);
      if (la != lb) return la < lb;
      return a < b;
    }
  }
}

namespace {

// openat2 with the reading flags of the gallery and the given resolution rules.
base::Result<base::Fd> OpenResolved(int dirfd, const std::string& path, uint64_t resolve) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return base::Fd(static_cast<int>(fd));
    if (errno != EINTR) return base::Fail(base::PathError("openat2", path, errno));
  }
#else
  (void)dirfd;
  (void)resolve;
  return base::Fail(base::PathError("openat2", path, ENOSYS));
#endif
}

}  // namespace

base::Result<base::Fd> OpenBeneath(int dirfd, std::string_view rel) {
#if defined(__linux__) && defined(SYS_openat2)
  return OpenResolved(dirfd, std::string(rel),
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
#else
  return OpenResolved(dirfd, std::string(rel), 0);
#endif
}

base::Result<base::Fd> OpenWithoutLinks(const std::string& path) {
#if defined(__linux__) && defined(SYS_openat2)
  return OpenResolved(AT_FDCWD, path, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
#else
  return OpenResolved(-1, path, 0);
#endif
}

}  // namespace gallery::detail
