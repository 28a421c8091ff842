/*
 * Implements the shared file operations on top of the sys wrappers: an owning descriptor type,
 * EINTR-retrying reads and writes, whole-file reads and writes, and tree creation and removal.
 * Every failure becomes a PathError or LinkError carrying errno, so callers can test kinds such as
 * IsNotExist. WriteFileAtomic chains the lower pieces in a fixed order (exclusive temporary,
 * write, optional flush, close, rename, folder flush) and then sweeps away abandoned temporaries
 * of the same file. TempDir's destructor removes its tree even when a test took folder rights
 * away.
 */
#include "base/file.h"

#include <stdio.h>
#ifndef _WIN32
#include <dirent.h>
#endif
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/sys.h"

namespace base {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without the self check, assigning an Fd to itself would close its own descriptor and then keep
  // the closed number.
  if (this != &o) {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) sys::close(fd_);
}

int Fd::release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

Result<void> Fd::Close() {
  if (fd_ < 0) return Fail(ErrClosed());
  // The descriptor is released before closing, so the destructor never closes it a second time
  // even when close fails; EINTR from close is not reported as a failure.
  int f = release();
  if (sys::close(f) != 0 && errno != EINTR) return Fail(PathError("close", "", errno));
  return {};
}

Result<Fd> OpenFile(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  int fd;
  do {
    // O_CLOEXEC is always added, so the descriptor is not inherited by programs this process
    // starts; open is retried while a signal interrupts it.
    fd = sys::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return Fd(fd);
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = sys::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // A short write only advances the view, and the loop writes the rest; EINTR retries the same
    // bytes.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> PwriteAll(int fd, std::string_view data, int64_t offset, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = sys::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    // The offset moves with the bytes written, so a short pwrite continues exactly where it
    // stopped.
    offset += n;
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view path) {
  while (true) {
    ssize_t n = sys::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path, errno));
  }
}

Result<void> Fsync(int fd, std::string_view path) {
  if (sys::fsync(fd) != 0) return Fail(PathError("sync", path, errno));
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
    // The limit is checked before appending, so out never grows past max; a file of exactly max
    // bytes is accepted, while 100 bytes with max 99 fails at 0 + 100 > 99.
    if (out.size() + n > max) return Fail(ErrTooLarge());
    out.append(buf, n);
  }
  return out;
}

Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  QB_RETURN_IF_ERROR(WriteAll(fd.get(), data, path));
  auto r = fd.Close();
  // Close's failure is reported again with this path, since Fd::Close builds its error with an
  // empty path.
  if (!r) return Fail(PathError("close", path, ErrnoOf(r.error())));
  return {};
}

namespace {

// Temporaries of path that a writer killed mid-write left behind: each is a copy of
// the file (settings, secrets). One older than this is no live writer's.
constexpr int64_t kStaleTemporary = 3600;

void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
  // Matches only names built like WriteFileAtomic's temporaries: "." + name + ".tmp-" followed by
  // exactly the 16 digits of RandomSuffix, so other files' temporaries and lookalike names are
  // left alone.
  const std::string prefix = "." + name + ".tmp-";
  auto entries = ReadDir(dir);
  if (!entries) return;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix) || e.name.size() != prefix.size() + 16) continue;
    std::string p = JoinPath(dir, e.name);
    struct stat st;
    // lstat with S_ISREG means links and folders carrying a matching name are never removed.
    if (sys::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Compares whole seconds: a temporary last modified 7200 s ago has mtime now-7200 < now-3600
    // and goes, one written a minute ago stays. Failures to unlink are ignored.
    if (sys::MtimeNs(st) / 1000000000 < now - kStaleTemporary) sys::unlink(p.c_str());
  }
}

}  // namespace

Result<void> WriteFileAtomic(std::string_view path, std::string_view data,
                             AtomicWriteOptions opts) {
  std::string dir = DirName(path);
  std::string tmp = JoinPath(dir, "." + BaseName(path) + ".tmp-" + RandomSuffix());
  // The temporary starts at 0600 and is opened with O_EXCL|O_NOFOLLOW, so a file or link already
  // under that name makes the open fail instead of being written through.
  QB_ASSIGN_OR_RETURN(Fd fd, OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  // Every failure after the open removes the temporary; the descriptor itself is closed by fd's
  // destructor.
  auto cleanup = [&](Error e) {
    sys::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // fchmod sets opts.mode exactly, without the umask that open's mode would go through.
  if (sys::fchmod(fd.get(), opts.mode) != 0) return cleanup(PathError("chmod", tmp, errno));
  if (auto r = WriteAll(fd.get(), data, tmp); !r) return cleanup(r.error());
  if (opts.sync) {
    if (auto r = Fsync(fd.get(), tmp); !r) return cleanup(r.error());
  }
  // Closing before the rename surfaces deferred write errors while the old file is still in place.
  if (auto r = fd.Close(); !r) return cleanup(PathError("close", tmp, ErrnoOf(r.error())));
  if (sys::rename(tmp.c_str(), std::string(path).c_str()) != 0) {
    return cleanup(LinkError("rename", tmp, path, errno));
  }
  // Once the rename has succeeded the new file is in place even if this folder flush fails, and
  // cleanup is no longer used because the temporary name is gone.
  if (opts.sync) QB_RETURN_IF_ERROR(SyncDir(dir));
  // The sweep runs only after success, and its own failures are ignored; this write's temporary
  // has already been renamed away.
  RemoveStaleTemporaries(dir, BaseName(path));
  return {};
}

Result<void> MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder.
  if (sys::stat(p.c_str(), &st) == 0) {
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
  if (sys::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have created the folder between the stat and the mkdir; a folder found
    // afterwards counts as success, otherwise the mkdir errno is reported.
    if (sys::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

Result<struct stat> Stat(std::string_view path) {
  struct stat st;
  if (sys::stat(std::string(path).c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(std::string_view path) {
  struct stat st;
  if (sys::lstat(std::string(path).c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

bool Exists(std::string_view path) {
  struct stat st;
  return sys::lstat(std::string(path).c_str(), &st) == 0;
}

bool IsDir(std::string_view path) {
  auto st = Stat(path);
  return st && S_ISDIR(st->st_mode);
}

Result<void> Remove(std::string_view path) {
  std::string p(path);
  // unlink is tried first; when it fails, rmdir is tried, and unlink's errno is kept only when
  // rmdir says the path is not a folder (ENOTDIR).
  if (sys::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (sys::rmdir(p.c_str()) == 0) return {};
  int e2 = errno;
  // Report the error that fits what the path is, as Go does.
  if (e2 != ENOTDIR) e = e2;
  return Fail(PathError("remove", path, e));
}

Result<void> RemoveAll(std::string_view path) {
  std::string p(path);
  struct stat st;
  // lstat does not follow links, so a link to a folder is unlinked, never descended into; a
  // missing path counts as success.
  if (sys::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Children are removed depth first before the folder itself; the first failure stops the walk
    // and leaves the rest in place.
    QB_ASSIGN_OR_RETURN(auto entries, ReadDir(p));
    for (const auto& e : entries)
      QB_RETURN_IF_ERROR(RemoveAll(JoinPath(p, e.name)));
    // ENOENT is ignored here and below, so something removed at the same time by another process
    // is not an error.
    if (sys::rmdir(p.c_str()) != 0 && errno != ENOENT)
      return Fail(PathError("unlinkat", path, errno));
    return {};
  }
  if (sys::unlink(p.c_str()) != 0 && errno != ENOENT)
    return Fail(PathError("unlinkat", path, errno));
  return {};
}

Result<void> Rename(std::string_view from, std::string_view to) {
  if (sys::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return Fail(LinkError("rename", from, to, errno));
  }
  return {};
}

Result<void> Chmod(std::string_view path, mode_t mode) {
  if (sys::chmod(std::string(path).c_str(), mode) != 0)
    return Fail(PathError("chmod", path, errno));
  return {};
}

bool DirEntry::is_dir() const {
  // An entry whose type stayed DT_UNKNOWN answers false to all three checks.
  return type == DT_DIR;
}
bool DirEntry::is_regular() const {
  return type == DT_REG;
}
bool DirEntry::is_symlink() const {
  return type == DT_LNK;
}

namespace {
// Gives every folder back its owner's rights first, so a test that took them away
// still cleans up.
void ForceRemoveAll(const std::string& p) {
  struct stat st;
  if (sys::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A folder with mode 0 cannot be listed or emptied, so rights come back before ReadDir; every
    // failure here is ignored, and whatever cannot be removed stays.
    sys::chmod(p.c_str(), 0700);
    if (auto entries = ReadDir(p)) {
      for (const auto& e : *entries)
        ForceRemoveAll(JoinPath(p, e.name));
    }
    sys::rmdir(p.c_str());
  } else {
    sys::unlink(p.c_str());
  }
}
}  // namespace

TempDir::~TempDir() {
  // Removal is best effort, with no error reported from a destructor.
  ForceRemoveAll(path_);
}

std::string TempDir::Join(std::string_view rel) const {
  return JoinPath(path_, rel);
}

}  // namespace base
