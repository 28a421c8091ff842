#include "base/sys.h"

#include <winsock2.h>
// winsock2.h before windows.h
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/win.h"

namespace base::sys {

namespace {

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int64_t Filetime100ns(const FILETIME& ft) {
  return (int64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// Seconds since the Unix epoch of a FILETIME (100 ns since 1601).
int64_t UnixSeconds(const FILETIME& ft) {
  return (Filetime100ns(ft) - 116444736000000000LL) / 10000000;
}

void Fill(const BY_HANDLE_FILE_INFORMATION& fi, bool symlink, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool dir = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  const bool ro = fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  unsigned mode = symlink ? S_IFLNK | 0777 : dir ? S_IFDIR | 0755 : S_IFREG | (ro ? 0444 : 0644);
  st->st_mode = static_cast<decltype(st->st_mode)>(mode);
  st->st_nlink = static_cast<decltype(st->st_nlink)>(fi.nNumberOfLinks);
  st->st_size = (int64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow;
  st->st_atime = UnixSeconds(fi.ftLastAccessTime);
  st->st_mtime = UnixSeconds(fi.ftLastWriteTime);
  st->st_ctime = UnixSeconds(fi.ftCreationTime);
  // The file's identity: the volume and its 64-bit index, which struct stat has no
  // field wide enough for (SameFile reads them back).
  st->st_dev = fi.dwVolumeSerialNumber;
  st->st_ino = static_cast<decltype(st->st_ino)>(fi.nFileIndexLow & 0xffff);
  st->st_uid = static_cast<decltype(st->st_uid)>(fi.nFileIndexLow >> 16);
  st->st_rdev = fi.nFileIndexHigh;
}

int StatHandle(HANDLE h, bool lstat, struct stat* st) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return FailLastError();
  bool symlink = false;
  if (lstat && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      symlink =
          tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
    }
  }
  Fill(fi, symlink, st);
  return 0;
}

// Whether the nearest existing parent of a path is something other than a folder.
bool FileInThePath(std::wstring path) {
  for (;;) {
    size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut == 0) return false;
    path.resize(cut);
    if (path.size() == 2 && path[1] == L':') return false;  // the drive itself
    DWORD a = GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return !(a & FILE_ATTRIBUTE_DIRECTORY);
  }
}

int StatPath(const char* path, bool lstat, struct stat* st) {
  bool ok;
  std::wstring w = WidePath(path, &ok);
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (lstat ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  WinHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) {
    DWORD e = GetLastError();
    // Windows says the path is not found also when a file stands where one of its
    // folders should be; POSIX says ENOTDIR, which callers tell from a free name.
    if ((e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY) && FileInThePath(w)) {
      errno = ENOTDIR;
      return -1;
    }
    errno = ErrnoFromWin(e);
    return -1;
  }
  return StatHandle(h.get(), lstat, st);
}

bool WidePathOrFail(const char* path, std::wstring& out) {
  bool ok;
  out = WidePath(path, &ok);
  if (!ok) errno = EINVAL;
  return ok;
}

}  // namespace

int open(const char* path, int flags, mode_t) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return -1;
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
  }
  if (flags & O_APPEND) {
    // Appending access only: every write lands at the end, as O_APPEND does.
    access = (access & GENERIC_READ) | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  }
  DWORD disposition = OPEN_EXISTING;
  if (flags & O_CREAT) {
    disposition = (flags & O_EXCL) ? CREATE_NEW : (flags & O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (flags & O_DIRECTORY) {
    attrs = FILE_FLAG_BACKUP_SEMANTICS;
    access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  }
  if (flags & (O_NOFOLLOW | O_EXCL)) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // Opening a folder as a file: POSIX says EISDIR.
    if (e == ERROR_ACCESS_DENIED && !(flags & O_DIRECTORY)) {
      DWORD a = GetFileAttributesW(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
      }
    }
    errno = ErrnoFromWin(e);
    return -1;
  }
  if (flags & O_DIRECTORY) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (GetFileInformationByHandle(h, &fi) && !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(h);
      errno = ENOTDIR;
      return -1;
    }
  }
  // A folder that is a link or a junction is refused as O_NOFOLLOW refuses a symbolic
  // link (other reparse points, such as synced cloud folders, are real folders).
  if ((flags & O_NOFOLLOW) && (flags & O_DIRECTORY)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
         tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  if ((flags & O_NOFOLLOW) && !(flags & O_DIRECTORY)) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (GetFileInformationByHandle(h, &fi) &&
        (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (flags & (O_WRONLY | O_RDWR)) | O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

int close(int fd) {
  if (IsSocket(fd)) {
    if (::closesocket(static_cast<SOCKET>(SocketOf(fd))) == 0) return 0;
    errno = ErrnoFromWin(static_cast<DWORD>(WSAGetLastError()));
    return -1;
  }
  return ::_close(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  DWORD got = 0;
  if (n > (1u << 30)) n = 1u << 30;
  if (!::ReadFile(HandleOf(fd), buf, static_cast<DWORD>(n), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer closed
    errno = ErrnoFromWin(e);
    return -1;
  }
  return got;
}

ssize_t write(int fd, const void* buf, size_t n) {
  DWORD put = 0;
  if (n > (1u << 30)) n = 1u << 30;
  if (!::WriteFile(HandleOf(fd), buf, static_cast<DWORD>(n), &put, nullptr)) return FailLastError();
  return put;
}

ssize_t pread(int fd, void* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (n > (1u << 30)) n = 1u << 30;
  if (!::ReadFile(HandleOf(fd), buf, static_cast<DWORD>(n), &got, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return FailLastError();
  }
  return got;
}

ssize_t pwrite(int fd, const void* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  if (n > (1u << 30)) n = 1u << 30;
  if (!::WriteFile(HandleOf(fd), buf, static_cast<DWORD>(n), &put, &ov)) return FailLastError();
  return put;
}

int fsync(int fd) {
  HANDLE h = HandleOf(fd);
  if (FlushFileBuffers(h)) return 0;
  DWORD e = GetLastError();
  // A folder handle cannot be flushed; its entries are journaled by the file system
  // and the renames are written through.
  BY_HANDLE_FILE_INFORMATION fi;
  if (e == ERROR_ACCESS_DENIED && GetFileInformationByHandle(h, &fi) &&
      (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return 0;
  }
  errno = ErrnoFromWin(e);
  return -1;
}

int fstat(int fd, struct stat* st) {
  return StatHandle(HandleOf(fd), false, st);
}

int stat(const char* path, struct stat* st) {
  return StatPath(path, false, st);
}

int lstat(const char* path, struct stat* st) {
  return StatPath(path, true, st);
}

int unlink(const char* path) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return -1;
  if (DeleteFileW(w.c_str())) return 0;
  DWORD e = GetLastError();
  DWORD a = GetFileAttributesW(w.c_str());
  if (e == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      errno = EISDIR;
      return -1;
    }
    // A read-only file can be removed on POSIX when its folder is writable.
    if ((a & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(w.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      if (DeleteFileW(w.c_str())) return 0;
      e = GetLastError();
      SetFileAttributesW(w.c_str(), a);
    }
  }
  errno = ErrnoFromWin(e);
  return -1;
}

int rmdir(const char* path) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return -1;
  if (RemoveDirectoryW(w.c_str())) return 0;
  DWORD e = GetLastError();
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return -1;
  }
  errno = ErrnoFromWin(e);
  return -1;
}

int mkdir(const char* path, mode_t) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return -1;
  if (CreateDirectoryW(w.c_str(), nullptr)) return 0;
  return FailLastError();
}

int link(const char* from, const char* to) {
  std::wstring f, t;
  if (!WidePathOrFail(from, f) || !WidePathOrFail(to, t)) return -1;
  if (CreateHardLinkW(t.c_str(), f.c_str(), nullptr)) return 0;
  return FailLastError();
}

namespace {

// mingw-w64 hides this class behind a version test that never holds; its value is fixed
// by the system (the one after FileDispositionInfoEx).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
static_assert(FileIdExtdDirectoryRestartInfo == 20);

// Renames with POSIX semantics (Windows 10 1607 and later): an existing target is
// replaced even while other handles have it open, shared for deletion, and they keep
// reading the file they opened, as rename(2) leaves it. The source is opened
// write-through, as MoveFileExW opens it for MOVEFILE_WRITE_THROUGH, so the new name is
// on disk when the call returns. Links are renamed, not followed. The error of the open
// or of the rename, taken before the handle closes; ERROR_SUCCESS when done.
DWORD PosixRename(const std::wstring& from, const std::wstring& to) {
  WinHandle h(CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH,
      nullptr));
  if (!h.valid()) return GetLastError();
  const size_t name_bytes = to.size() * sizeof(wchar_t);
  // The name follows the structure, ended by a NUL the length leaves out.
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                 sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
  if (SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                 static_cast<DWORD>(buf.size()))) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

}  // namespace

int rename(const char* from, const char* to) {
  std::wstring f, t;
  if (!WidePathOrFail(from, f) || !WidePathOrFail(to, t)) return -1;
  const DWORD e = PosixRename(f, t);
  if (e == ERROR_SUCCESS) return 0;
  // Systems without the POSIX rename (Windows before 10 1607, Wine) refuse the class
  // with ERROR_INVALID_PARAMETER: the classic replace then, which fails while the
  // target is open elsewhere. Every other error is the rename's own.
  if (e != ERROR_INVALID_PARAMETER) {
    errno = ErrnoFromWin(e);
    return -1;
  }
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return FailLastError();
}

int access(const char* path, int mode) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return -1;
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return FailLastError();
  if ((mode & W_OK) && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int chmod(const char* path, mode_t mode) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return -1;
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return FailLastError();
  // Only the owner's write bit has a Windows form (the read-only attribute); folders
  // keep theirs, which Windows does not apply to what is inside.
  if (a & FILE_ATTRIBUTE_DIRECTORY) return 0;
  DWORD na = (mode & 0200) ? (a & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (a | FILE_ATTRIBUTE_READONLY);
  if (na == 0) na = FILE_ATTRIBUTE_NORMAL;
  if (na != a && !SetFileAttributesW(w.c_str(), na)) return FailLastError();
  return 0;
}

int fchmod(int fd, mode_t) {
  // Rights on Windows are access lists, set by the host layer; an open handle has
  // nothing to change here.
  return HandleOf(fd) == INVALID_HANDLE_VALUE ? (errno = EBADF, -1) : 0;
}

int ftruncate(int fd, int64_t size) {
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &info, sizeof info)) {
    return FailLastError();
  }
  return 0;
}

int64_t lseek(int fd, int64_t offset, int whence) {
  LARGE_INTEGER d, out;
  d.QuadPart = offset;
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(HandleOf(fd), d, &out, method)) return FailLastError();
  return out.QuadPart;
}

int flock(int fd, int op) {
  HANDLE h = HandleOf(fd);
  // One byte far past any real end: the lock excludes other lockers only, never the
  // readers and writers of the file, as flock does.
  OVERLAPPED ov{};
  ov.Offset = 0xfffffffe;
  ov.OffsetHigh = 0x7fffffff;
  if (op & LOCK_UN) {
    if (!UnlockFileEx(h, 0, 1, 0, &ov)) return FailLastError();
    return 0;
  }
  DWORD flags = (op & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (op & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (!LockFileEx(h, flags, 0, 1, 0, &ov)) {
    DWORD e = GetLastError();
    errno = (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) ? EWOULDBLOCK : ErrnoFromWin(e);
    return -1;
  }
  return 0;
}

namespace {

std::string FinalPath(HANDLE h) {
  std::wstring out(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= out.size()) {
    FailLastError();
    return {};
  }
  out.resize(n);
  return PathFromWide(out);
}

}  // namespace

std::string RealPath(const char* path) {
  std::wstring w;
  if (!WidePathOrFail(path, w)) return {};
  WinHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    FailLastError();
    return {};
  }
  return FinalPath(h.get());
}

std::string FdPath(int fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return {};
  }
  return FinalPath(h);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
  const std::string dir = FdPath(dirfd);
  if (dir.empty()) return -1;
  return mkdir((dir + "/" + name).c_str(), mode);
}

}  // namespace base::sys
