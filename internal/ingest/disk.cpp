// Free space, hiding and the full-disk test on this system.
#include "ingest/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "ingest/errors.h"

namespace ingest {

base::Result<uint64_t> FreeSpace(std::string_view path) {
  // A NUL byte would silently ask about a shorter path.
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(base::PathError("statvfs", path, EINVAL));
  }
  struct statvfs st {};
  if (::statvfs(std::string(path).c_str(), &st) != 0) {
    return base::Fail(base::PathError("statvfs", path, errno));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void hide(std::string_view) {}

bool isDiskFull(const base::Error& err) {
  int code = base::ErrnoOf(err);
  return code == ENOSPC || code == EDQUOT;
}

base::Error diskFull(base::Error err) {
  if (!err || !isDiskFull(err)) return err;
  return base::Errorf("%w: %w", ErrDiskFull(), err);
}

}  // namespace ingest
