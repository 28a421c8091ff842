// The parts of the file operations that differ between systems: the POSIX forms.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace base {

std::string RandomSuffix() {
  // Eight random bytes give the 16 hexadecimal digits that RemoveStaleTemporaries requires after
  // the prefix.
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked for, so the loop asks again for the remainder
    // until all eight are filled.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source never fails once booted
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High nibble first, so each byte gives two digits in order, byte 0xa5 giving "a5".
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

Result<void> SyncDir(std::string_view dir) {
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(dir, O_RDONLY | O_DIRECTORY));
  // EINVAL is ignored because some file systems do not support fsync on a folder at all.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return {};
}

Result<void> RenameNoReplace(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
#ifdef SYS_renameat2
  // The flag value 1 asks renameat2 to fail with EEXIST instead of replacing the target; EINVAL,
  // ENOSYS and ENOTSUP mean it is not supported and lead to the link fallback.
  if (::syscall(SYS_renameat2, AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), 1u /*RENAME_NOREPLACE*/) ==
      0) {
    return {};
  }
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return Fail(LinkError("rename", from, to, e));
#endif
  // The file system cannot rename without replacing: a hard link fails on an existing
  // target, then the old name goes.
  if (::link(f.c_str(), t.c_str()) != 0) return Fail(LinkError("rename", from, to, errno));
  // Between the link and the unlink both names point at the file; if the unlink fails the file
  // keeps both names.
  if (::unlink(f.c_str()) != 0) return Fail(PathError("remove", from, errno));
  return {};
}

Result<FileTimes> GetFileTimes(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Whole seconds are scaled to nanoseconds in 64 bits before the fraction is added.
  return FileTimes{int64_t{st.st_atim.tv_sec} * 1000000000 + st.st_atim.tv_nsec,
                   int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

Result<void> SetFileTimes(std::string_view path, int64_t atime_ns, int64_t mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = atime_ns / 1000000000;
  ts[0].tv_nsec = atime_ns % 1000000000;
  ts[1].tv_sec = mtime_ns / 1000000000;
  ts[1].tv_nsec = mtime_ns % 1000000000;
  for (auto& t : ts) {
    // Division truncates toward zero, so a negative time leaves a negative remainder: -1500000000
    // ns splits into -1 s and -500000000 ns, and becomes -2 s plus 500000000 ns, the form
    // utimensat accepts.
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
  }
  if (::utimensat(AT_FDCWD, std::string(path).c_str(), ts, 0) != 0) {
    return Fail(PathError("chtimes", path, errno));
  }
  return {};
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string p(path);
  DIR* d = ::opendir(p.c_str());
  if (!d) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> out;
  // errno is cleared first because readdir returns null both at the end and on failure; only a
  // nonzero errno afterwards means the read failed.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      // A file system that does not report types gets each entry checked relative to the open
      // folder, without following links; if that fails the type stays DT_UNKNOWN.
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    out.push_back({std::move(name), type});
  }
  // errno is saved before closedir, which could overwrite it.
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(PathError("readdirent", path, e));
  // Sorting compares raw bytes, so the order does not depend on locale.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  std::string base(parent);
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    base = (t && *t) ? t : "/tmp";
  }
  std::string tmpl = JoinPath(base, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp replaces the XXXXXX in place, which needs a writable copy of the template; failing to
  // create the folder aborts.
  if (!::mkdtemp(buf.data())) std::abort();
  path_ = buf.data();
}

}  // namespace base
