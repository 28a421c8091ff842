#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace base {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

Result<void> Fd::Close() {
  if (fd_ < 0) return Fail(ErrClosed());
  int f = release();
  if (::close(f) != 0 && errno != EINTR) return Fail(PathError("close", "", errno));
  return {};
}

Result<Fd> OpenFile(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return Fd(fd);
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> PwriteAll(int fd, std::string_view data, int64_t offset, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view path) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path, errno));
  }
}

Result<void> Fsync(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

const Error& ErrTooLarge() {
  static const Error e = New("file too large");
  return e;
}

Result<std::string> ReadFile(std::string_view path, size_t max) {
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_RDONLY));
  std::string out;
  char buf[65536];
  while (true) {
    QB_ASSIGN_OR_RETURN(size_t n, ReadSome(fd.get(), buf, path));
    if (n == 0) break;
    if (out.size() + n > max) return Fail(ErrTooLarge());
    out.append(buf, n);
  }
  return out;
}

Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  QB_RETURN_IF_ERROR(WriteAll(fd.get(), data, path));
  auto r = fd.Close();
  if (!r) return Fail(PathError("close", path, ErrnoOf(r.error())));
  return {};
}

std::string RandomSuffix() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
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
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

Result<void> SyncDir(std::string_view dir) {
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return {};
}

namespace {

// Temporaries of path that a writer killed mid-write left behind: each is a copy of
// the file (settings, secrets). One older than this is no live writer's.
constexpr int64_t kStaleTemporary = 3600;

void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
  const std::string prefix = "." + name + ".tmp-";
  auto entries = ReadDir(dir);
  if (!entries) return;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix) || e.name.size() != prefix.size() + 16) continue;
    std::string p = JoinPath(dir, e.name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < now.tv_sec - kStaleTemporary) ::unlink(p.c_str());
  }
}

}  // namespace

Result<void> WriteFileAtomic(std::string_view path, std::string_view data,
                             AtomicWriteOptions opts) {
  std::string dir = DirName(path);
  std::string tmp = JoinPath(dir, "." + BaseName(path) + ".tmp-" + RandomSuffix());
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), opts.mode) != 0) return cleanup(PathError("chmod", tmp, errno));
  if (auto r = WriteAll(fd.get(), data, tmp); !r) return cleanup(r.error());
  if (opts.sync) {
    if (auto r = Fsync(fd.get(), tmp); !r) return cleanup(r.error());
  }
  if (auto r = fd.Close(); !r) return cleanup(PathError("close", tmp, ErrnoOf(r.error())));
  if (::rename(tmp.c_str(), std::string(path).c_str()) != 0) {
    return cleanup(LinkError("rename", tmp, path, errno));
  }
  if (opts.sync) QB_RETURN_IF_ERROR(SyncDir(dir));
  RemoveStaleTemporaries(dir, BaseName(path));
  return {};
}

Result<void> MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/')
    --i;
  while (i > 0 && p[i - 1] != '/')
    --i;
  size_t j = i;
  while (j > 0 && p[j - 1] == '/')
    --j;
  if (j > 0) QB_RETURN_IF_ERROR(MkdirAll(std::string_view(p).substr(0, j), mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

Result<struct stat> Stat(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

bool Exists(std::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

Result<void> Remove(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  int e2 = errno;
  // Report the error that fits what the path is, as Go does.
  if (e2 != ENOTDIR) e = e2;
  return Fail(PathError("remove", path, e));
}

Result<void> RemoveAll(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    QB_ASSIGN_OR_RETURN(auto entries, ReadDir(p));
    for (const auto& e : entries)
      QB_RETURN_IF_ERROR(RemoveAll(JoinPath(p, e.name)));
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
    return {};
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
  return {};
}

Result<void> Rename(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return Fail(LinkError("rename", from, to, errno));
  }
  return {};
}

Result<void> RenameNoReplace(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
#ifdef SYS_renameat2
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
  if (::unlink(f.c_str()) != 0) return Fail(PathError("remove", from, errno));
  return {};
}

Result<void> Chmod(std::string_view path, mode_t mode) {
  if (::chmod(std::string(path).c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

Result<void> SetFileTimes(std::string_view path, int64_t atime_ns, int64_t mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = atime_ns / 1000000000;
  ts[0].tv_nsec = atime_ns % 1000000000;
  ts[1].tv_sec = mtime_ns / 1000000000;
  ts[1].tv_nsec = mtime_ns % 1000000000;
  for (auto& t : ts) {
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

bool DirEntry::is_dir() const {
  return type == DT_DIR;
}
bool DirEntry::is_regular() const {
  return type == DT_REG;
}
bool DirEntry::is_symlink() const {
  return type == DT_LNK;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string p(path);
  DIR* d = ::opendir(p.c_str());
  if (!d) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    out.push_back({std::move(name), type});
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(PathError("readdirent", path, e));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  std::string base(parent);
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = (t && *t) ? t : "/tmp";
  }
  std::string tmpl = JoinPath(base, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) std::abort();
  path_ = buf.data();
}

namespace {
// Gives every folder back its owner's rights first, so a test that took them away
// still cleans up.
void ForceRemoveAll(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(p.c_str(), 0700);
    if (auto entries = ReadDir(p)) {
      for (const auto& e : *entries)
        ForceRemoveAll(JoinPath(p, e.name));
    }
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}
}  // namespace

TempDir::~TempDir() {
  ForceRemoveAll(path_);
}

std::string TempDir::Join(std::string_view rel) const {
  return JoinPath(path_, rel);
}

}  // namespace base
