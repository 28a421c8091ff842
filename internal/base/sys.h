// The file system calls the packages make directly, under their POSIX names and with
// their POSIX results (-1 and errno). Paths are UTF-8. On Linux these are the system's
// own functions; on Windows they are Win32 calls on UTF-16 paths: files are opened
// with every sharing flag (so a rename can replace a file another handle has open),
// fsync is FlushFileBuffers, rename is the POSIX rename of Windows 10 written through
// (MoveFileExW with write-through where the system lacks it), link is CreateHardLinkW,
// flock is LockFileEx.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#ifndef _WIN32
#include <sys/file.h>
#include <unistd.h>
#else
#include <io.h>
#include <unistd.h>  // its 64-bit renames (ftruncate, lseek) apply here too
// Open flags the Windows C library lacks, in bits it does not use.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Win32 handles are not inherited unless asked for
#endif
#define O_NOFOLLOW 0x100000
#define O_DIRECTORY 0x200000
#define O_NONBLOCK 0x400000
// Meaningless on Windows: a handle for the path only, a terminal taking control.
#define O_PATH 0
#define O_NOCTTY 0
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#ifndef F_OK
#define F_OK 0
#define W_OK 2
#define R_OK 4
#define X_OK 1
#endif
#endif

namespace base::sys {

#ifndef _WIN32
using ::access;
using ::chmod;
using ::close;
using ::fchmod;
using ::flock;
using ::fstat;
using ::fsync;
using ::ftruncate;
using ::link;
using ::lseek;
using ::lstat;
using ::mkdir;
using ::mkdirat;
using ::open;
using ::pread;
using ::pwrite;
using ::read;
using ::rename;
using ::rmdir;
using ::stat;
using ::unlink;
using ::write;

inline int64_t MtimeNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}
// The absolute path with every link resolved; empty (errno set) when it does not exist.
inline std::string RealPath(const char* path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path, nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}
// The path the system knows an open file or folder by now; empty when it cannot tell.
inline std::string FdPath(int fd) {
  char buf[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}
// The same file (device and inode), whatever the names.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
#else
int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
ssize_t pread(int fd, void* buf, size_t n, int64_t offset);
ssize_t pwrite(int fd, const void* buf, size_t n, int64_t offset);
int fsync(int fd);
int fstat(int fd, struct stat* st);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int unlink(const char* path);
int rmdir(const char* path);
int mkdir(const char* path, mode_t mode);
// Under the folder's current path (FdPath): Windows has no call relative to a handle.
int mkdirat(int dirfd, const char* name, mode_t mode);
int link(const char* from, const char* to);
int rename(const char* from, const char* to);
int access(const char* path, int mode);
int chmod(const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
int ftruncate(int fd, int64_t size);
int64_t lseek(int fd, int64_t offset, int whence);
int flock(int fd, int op);

std::string RealPath(const char* path);
std::string FdPath(int fd);

// Sockets travel in the same int (and base::Fd) as files: a Winsock handle is tagged
// with a bit no C library descriptor reaches, so close() knows to call closesocket().
inline constexpr int kSocketTag = 0x40000000;
inline int FdFromSocket(uintptr_t s) {
  return static_cast<int>(s) | kSocketTag;
}
inline uintptr_t SocketOf(int fd) {
  return static_cast<uintptr_t>(fd & ~kSocketTag);
}
inline bool IsSocket(int fd) {
  return fd >= 0 && (fd & kSocketTag) != 0;
}

// Windows keeps whole seconds in struct stat.
inline int64_t MtimeNs(const struct stat& st) {
  return int64_t{st.st_mtime} * 1000000000;
}
// The 64-bit file index is spread over fields Windows leaves unused (see fstat).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev &&
         a.st_uid == b.st_uid;
}
#endif

}  // namespace base::sys
