// File handles and the file operations every package shares. Paths are byte strings;
// failures are PathError values carrying errno (IsNotExist works on them).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#ifdef _WIN32
// Entry types of DirEntry, with their Linux values.
#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_REG 8
#define DT_LNK 10
#endif

namespace base {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the failure (a deferred write error surfaces here).
  Result<void> Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
Result<Fd> OpenFile(std::string_view path, int flags, mode_t mode = 0);
// Writes all of data (retrying short writes and EINTR).
Result<void> WriteAll(int fd, std::string_view data, std::string_view path = {});
// pwrite of all of data at offset.
Result<void> PwriteAll(int fd, std::string_view data, int64_t offset, std::string_view path = {});
// Reads up to buf.size() bytes; 0 at the end of the file.
Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view path = {});
Result<void> Fsync(int fd, std::string_view path = {});

// The whole file; fails with ErrTooLarge() when it holds more than max bytes.
Result<std::string> ReadFile(std::string_view path, size_t max = SIZE_MAX);
const Error& ErrTooLarge();  // "file too large"
// Creates or truncates path with data (not atomic: for scratch and test files).
Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode = 0644);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  bool sync = true;  // flush the file before the rename and the folder after it
};
// Writes data to a new temporary sibling (unique name, O_EXCL|O_NOFOLLOW, mode set
// with fchmod), flushes it, renames it over path and flushes the folder. A crash
// leaves either the old file or the new one, never a mix; the temporary is removed
// on failure. Temporaries of path older than an hour, left by a writer that was
// killed, are removed after a successful write.
Result<void> WriteFileAtomic(std::string_view path, std::string_view data,
                             AtomicWriteOptions opts = {});
// Flushes a folder so that a rename or creation inside it survives a power cut.
Result<void> SyncDir(std::string_view dir);

// mkdir -p with mode for the folders it creates. An existing folder is fine; an
// existing non-folder fails with ENOTDIR.
Result<void> MkdirAll(std::string_view path, mode_t mode = 0755);
Result<struct stat> Stat(std::string_view path);
Result<struct stat> Lstat(std::string_view path);
bool Exists(std::string_view path);          // lstat succeeds
bool IsDir(std::string_view path);           // stat succeeds on a folder
Result<void> Remove(std::string_view path);  // a file or an empty folder
// Removes a tree; a missing path is not an error.
Result<void> RemoveAll(std::string_view path);
Result<void> Rename(std::string_view from, std::string_view to);
// Renames without ever replacing an existing target: fails with ErrExist() when
// `to` exists. Uses renameat2(RENAME_NOREPLACE), or link+unlink where the file
// system refuses it.
Result<void> RenameNoReplace(std::string_view from, std::string_view to);
Result<void> Chmod(std::string_view path, mode_t mode);
// Sets access and modification times (nanoseconds since the epoch).
Result<void> SetFileTimes(std::string_view path, int64_t atime_ns, int64_t mtime_ns);
// A file's access and modification times (nanoseconds since the epoch), as precise as
// the system keeps them: struct stat holds whole seconds on Windows.
struct FileTimes {
  int64_t atime_ns = 0;
  int64_t mtime_ns = 0;
};
Result<FileTimes> GetFileTimes(std::string_view path);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ... (DT_UNKNOWN resolved with lstat)
  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
};
// The entries of a folder sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

// A random hexadecimal name part (16 digits) for temporary files.
std::string RandomSuffix();

// A temporary folder removed with everything in it on destruction (tests, scratch).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qb-test-", std::string_view parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace base
