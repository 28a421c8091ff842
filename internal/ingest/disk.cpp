// Free space, hiding and the full-disk test on this system.
#include "ingest/disk.h"

#ifdef _WIN32
#include "base/win.h"
#else
#include <sys/statvfs.h>
#endif

#include <cerrno>
#include <string>

#include "base/format.h"
#include "ingest/errors.h"

namespace ingest {

base::Result<uint64_t> FreeSpace(std::string_view path) {
  // A NUL byte would silently ask about a shorter path.
  if (path.find('\0') != std::string_view::npos) {
    // Reported as EINVAL under the "statvfs" operation name on every platform, as the system call
    // failures below are.
    return base::Fail(base::PathError("statvfs", path, EINVAL));
  }
#ifdef _WIN32
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExW(base::WidePath(path).c_str(), &avail, nullptr, nullptr)) {
    return base::Fail(base::PathError("statvfs", path, base::ErrnoFromWin(GetLastError())));
  }
  // The bytes free to the calling account, quotas included.
  return static_cast<uint64_t>(avail.QuadPart);
#else
  struct statvfs st {};
  if (::statvfs(std::string(path).c_str(), &st) != 0) {
    return base::Fail(base::PathError("statvfs", path, errno));
  }
  // f_bavail counts the blocks open to unprivileged accounts in units of f_frsize; e.g. 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
#endif
}

void hide(std::string_view) {}

bool isDiskFull(const base::Error& err) {
  int code = base::ErrnoOf(err);
#ifdef EDQUOT
  return code == ENOSPC || code == EDQUOT;
#else
  return code == ENOSPC;
#endif
}

base::Error diskFull(base::Error err) {
  // Null and other errors come back unchanged, so every write result can pass through here without
  // a check first.
  if (!err || !isDiskFull(err)) return err;
  return base::Errorf("%w: %w", ErrDiskFull(), err);
}

}  // namespace ingest
