// The parts of the file operations that differ between systems: the Windows forms.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/win.h"

namespace base {

// Returns 16 lowercase hex characters made from 8 bytes of RandomBytes output. TempDir keeps only
// the first 8 of them, which is 32 random bits.
std::string RandomSuffix() {
  unsigned char b[8];
  RandomBytes(b);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

Result<void> SyncDir(std::string_view dir) {
  // A folder's entries are journaled by NTFS and every rename is written through
  // (sys::rename): there is no folder handle to flush. The folder must
  // still exist, as on POSIX.
  DWORD a = GetFileAttributesW(WidePath(dir).c_str());
  // INVALID_FILE_ATTRIBUTES means the path could not be queried at all, for example because it is
  // missing; the Windows code is turned into an errno value so callers see the same errors as on
  // POSIX.
  if (a == INVALID_FILE_ATTRIBUTES)
    return Fail(PathError("open", dir, ErrnoFromWin(GetLastError())));
  // A path that exists but is not a folder fails with ENOTDIR, as opening a file as a folder does
  // on POSIX.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return Fail(PathError("open", dir, ENOTDIR));
  return {};
}

Result<void> RenameNoReplace(std::string_view from, std::string_view to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target, in one step.
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  // Every failure, an existing target included, comes back as a rename error that names both
  // paths.
  return Fail(LinkError("rename", from, to, ErrnoFromWin(GetLastError())));
}

Result<FileTimes> GetFileTimes(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &a))
    return Fail(PathError("stat", path, ErrnoFromWin(GetLastError())));
  // 100 ns units since 1601.
  auto ns = [](const FILETIME& f) {
    // FILETIME holds one 64-bit tick count split into two 32-bit halves; the high half is shifted
    // up and joined with the low half.
    int64_t t = (int64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime;
    // Subtracting this tick count moves the origin to the Unix epoch, and multiplying by 100 turns
    // ticks into nanoseconds. A FILETIME equal to the constant gives 0, and one tick more gives
    // 100.
    return (t - 116444736000000000LL) * 100;
  };
  // Only the access and write times are returned, in that order; the creation time is dropped.
  return FileTimes{ns(a.ftLastAccessTime), ns(a.ftLastWriteTime)};
}

Result<void> SetFileTimes(std::string_view path, int64_t atime_ns, int64_t mtime_ns) {
  // FILE_WRITE_ATTRIBUTES is all the access that SetFileTime needs. FILE_FLAG_BACKUP_SEMANTICS
  // lets folders be opened too, and the full share mode keeps the open from failing while others
  // hold the file.
  WinHandle h(CreateFileW(WidePath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(PathError("chtimes", path, ErrnoFromWin(GetLastError())));
  auto ft = [](int64_t ns) {
    // 100 ns units since 1601.
    int64_t t = ns / 100 + 116444736000000000LL;
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(t);
    f.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return f;
  };
  FILETIME a = ft(atime_ns), m = ft(mtime_ns);
  // A null creation time leaves the file's creation time unchanged.
  if (!SetFileTime(h.get(), nullptr, &a, &m)) {
    return Fail(PathError("chtimes", path, ErrnoFromWin(GetLastError())));
  }
  return {};
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::wstring pattern = WidePath(path);
  // The wildcard needs a separator in front of it. The separator is added only when missing, so
  // "C:\" is not doubled; an empty path gives "*", which is the current folder.
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    // The error is saved first because GetFileAttributesW below overwrites the thread's last
    // error.
    DWORD e = GetLastError();
    DWORD a = GetFileAttributesW(WidePath(path).c_str());
    // When the path names an existing file, the report is ENOTDIR, as opendir gives on POSIX, not
    // the search error.
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(PathError("open", path, ENOTDIR));
    }
    return Fail(PathError("open", path, ErrnoFromWin(e)));
  }
  std::vector<DirEntry> out;
  do {
    std::wstring_view n = fd.cFileName;
    // The "." and ".." entries are skipped so that only real children are listed, as POSIX readers
    // expect.
    if (n == L"." || n == L"..") continue;
    unsigned char type = DT_REG;
    // For reparse points, dwReserved0 holds the reparse tag. Only symlinks and mount points
    // (junctions) are reported as links; any other reparse point falls through to the folder or
    // file test.
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
         fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
      type = DT_LNK;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      type = DT_DIR;
    }
    out.push_back({Narrow(n), type});
  } while (FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end of the listing and on an error; only
  // ERROR_NO_MORE_FILES means the listing ended normally.
  DWORD e = GetLastError();
  // The handle is closed on both outcomes, after the error code has been read, so that FindClose
  // cannot change the code.
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return Fail(PathError("readdirent", path, ErrnoFromWin(e)));
  // The entries are sorted by the bytes of their names, so the result does not depend on the order
  // the file system returns them in.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  std::string base(parent);
  if (base.empty()) {
    // TMPDIR first: under Wine it can name a folder the Linux side sees at the same path.
    const char* t = std::getenv("TMPDIR");
    if (t && *t) {
      base = t;
    } else {
      wchar_t buf[MAX_PATH + 1];
      DWORD n = GetTempPathW(MAX_PATH + 1, buf);
      // Zero means failure, and a value above MAX_PATH means the buffer was too small. A
      // constructor has no error result, so both cases abort.
      if (n == 0 || n > MAX_PATH) std::abort();
      base = PathFromWide(std::wstring_view(buf, n));
    }
  }
  // Up to 100 random names are tried. Only EEXIST, a name collision, leads to another attempt.
  for (int i = 0; i < 100; ++i) {
    // An 8-character hex suffix is appended to the prefix, so a prefix "t-" gives a name like
    // "t-3fa9c01e" inside base.
    std::string p = JoinPath(base, std::string(prefix) + RandomSuffix().substr(0, 8));
    if (sys::mkdir(p.c_str(), 0700) == 0) {
      path_ = p;
      return;
    }
    // Any other mkdir failure, such as a missing parent or a denied access, stops retrying,
    // because a new name would not help.
    if (errno != EEXIST) break;
  }
  std::abort();
}

}  // namespace base
