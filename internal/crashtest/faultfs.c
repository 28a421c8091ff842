// A preloaded library for crash tests: it counts the file-system calls a process makes
// under given folders and, at the N-th one, makes it fail or ends the process there.
// It also watches the order of those calls, so a test can tell whether a name given to
// a file had reached the disk before a database commit relied on it.
//
// Environment (read once, at the first call):
//   QB_FAULT_ROOTS    folders whose calls are counted, separated by ':' (absolute)
//   QB_FAULT_DURABLE  folders whose renames, links and new folders must be flushed (their
//                     folder fsync'ed) before any database commit (':'-separated)
//   QB_FAULT_AT       the call number to act on (1-based); 0 or unset: only count
//   QB_FAULT_MODE     "eio", "enospc" or "kill" (SIGKILL before the call runs)
//   QB_FAULT_REPORT   a file that gets one line per counted call ("C <n> <op> <path>"),
//                     "I <n> <op> <path>" at the call acted on, and "V <text>" for
//                     every commit made while a durable name was not flushed yet
//
// Only calls that go through the dynamic symbol table are seen: the program's own and
// its shared libraries' (SQLite's included), not the C library's internal ones.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_ROOTS 8
#define MAX_FDS 4096
#define MAX_DIRTY 256

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char roots[MAX_ROOTS][PATH_MAX];
static int nroots;
static char durable[MAX_ROOTS][PATH_MAX];
static int ndurable;
static long fail_at;
static int mode;  // 0 count, 1 eio, 2 enospc, 3 kill
static int report_fd = -1;
static atomic_long counter;
static char* fd_path[MAX_FDS];  // tracked descriptors: their path
// Names under a durable folder whose folder has not been flushed since they appeared.
static char* dirty[MAX_DIRTY];
static int ndirty;

static ssize_t (*real_write)(int, const void*, size_t);

static void* next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

static void split(const char* env, char out[][PATH_MAX], int* n) {
  const char* s = getenv(env);
  if (!s) return;
  while (*s && *n < MAX_ROOTS) {
    const char* e = strchr(s, ':');
    size_t len = e ? (size_t)(e - s) : strlen(s);
    while (len > 1 && s[len - 1] == '/')
      --len;
    if (len > 0 && len < PATH_MAX) {
      memcpy(out[*n], s, len);
      out[*n][len] = '\0';
      ++*n;
    }
    if (!e) break;
    s = e + 1;
  }
}

static void init(void) {
  real_write = (ssize_t(*)(int, const void*, size_t))next("write");
  split("QB_FAULT_ROOTS", roots, &nroots);
  split("QB_FAULT_DURABLE", durable, &ndurable);
  const char* at = getenv("QB_FAULT_AT");
  fail_at = at ? atol(at) : 0;
  const char* m = getenv("QB_FAULT_MODE");
  if (m && strcmp(m, "eio") == 0) mode = 1;
  if (m && strcmp(m, "enospc") == 0) mode = 2;
  if (m && strcmp(m, "kill") == 0) mode = 3;
  const char* r = getenv("QB_FAULT_REPORT");
  if (r) {
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))next("open");
    report_fd = real_open(r, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
}

static void setup(void) {
  pthread_once(&once, init);
}

static int under(const char* path, char list[][PATH_MAX], int n) {
  if (!path) return 0;
  for (int i = 0; i < n; ++i) {
    size_t len = strlen(list[i]);
    if (strncmp(path, list[i], len) == 0 && (path[len] == '/' || path[len] == '\0')) return 1;
  }
  return 0;
}

static void report(const char* line) {
  if (report_fd >= 0) real_write(report_fd, line, strlen(line));
}

// The absolute form of path as seen from dirfd (AT_FDCWD or a folder descriptor).
static void resolve(int dirfd, const char* path, char* out) {
  out[0] = '\0';
  if (!path) return;
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return;
    base[n] = '\0';
  }
  snprintf(out, PATH_MAX, "%s/%s", base, path);
}

static void parent_of(const char* path, char* out) {
  snprintf(out, PATH_MAX, "%s", path);
  char* slash = strrchr(out, '/');
  if (slash && slash != out) *slash = '\0';
}

// Counts one call on path (already absolute) and says what to do: 0 to run it, or
// the errno it fails with. Never returns when the process is to die here.
static int hit(const char* op, const char* path) {
  setup();
  if (!under(path, roots, nroots)) return 0;
  long n = atomic_fetch_add(&counter, 1) + 1;
  char line[PATH_MAX + 64];
  if (fail_at > 0 && n == fail_at && mode != 0) {
    snprintf(line, sizeof line, "I %ld %s %s\n", n, op, path);
    report(line);
    if (mode == 3) {
      kill(getpid(), SIGKILL);
      for (;;)
        pause();
    }
    return mode == 1 ? EIO : ENOSPC;
  }
  snprintf(line, sizeof line, "C %ld %s %s\n", n, op, path);
  report(line);
  return 0;
}

static const char* tracked(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return NULL;
  return fd_path[fd];
}

static void track(int fd, const char* path) {
  if (fd < 0 || fd >= MAX_FDS || !under(path, roots, nroots)) return;
  pthread_mutex_lock(&mu);
  free(fd_path[fd]);
  fd_path[fd] = strdup(path);
  pthread_mutex_unlock(&mu);
}

static void untrack(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&mu);
  free(fd_path[fd]);
  fd_path[fd] = NULL;
  pthread_mutex_unlock(&mu);
}

// A name appeared in a folder (rename, link, mkdir): it is durable only once that
// folder is flushed.
static void dirtied(const char* path) {
  if (!under(path, durable, ndurable)) return;
  pthread_mutex_lock(&mu);
  if (ndirty < MAX_DIRTY) dirty[ndirty++] = strdup(path);
  pthread_mutex_unlock(&mu);
}

static int ends_with(const char* s, const char* suffix) {
  size_t a = strlen(s), b = strlen(suffix);
  return a >= b && strcmp(s + a - b, suffix) == 0;
}

// A flush of path succeeded: a folder's flush settles the names in it; a database's
// (its log or journal) is a commit, which must find every durable name settled.
static void flushed(const char* path) {
  if (!path) return;
  struct stat st;
  pthread_mutex_lock(&mu);
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    int k = 0;
    for (int i = 0; i < ndirty; ++i) {
      char parent[PATH_MAX];
      parent_of(dirty[i], parent);
      if (strcmp(parent, path) == 0) {
        free(dirty[i]);
      } else {
        dirty[k++] = dirty[i];
      }
    }
    ndirty = k;
  } else if (ends_with(path, "-wal") || ends_with(path, "-journal") || ends_with(path, ".db")) {
    for (int i = 0; i < ndirty; ++i) {
      char line[PATH_MAX + 64];
      snprintf(line, sizeof line, "V commit to %s before the folder of %s was flushed\n", path,
               dirty[i]);
      report(line);
    }
  }
  pthread_mutex_unlock(&mu);
}

// ---- path calls ----

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))next(#name)

static int do_open(const char* sym, int dirfd, const char* path, int flags, mode_t m) {
  char abs[PATH_MAX];
  resolve(dirfd, path, abs);
  int e = hit("open", abs);
  if (e) {
    errno = e;
    return -1;
  }
  int fd;
  if (dirfd == AT_FDCWD && strcmp(sym, "open") == 0) {
    REAL(open);
    fd = real_open(path, flags, m);
  } else if (strcmp(sym, "open64") == 0) {
    REAL(open64);
    fd = real_open64(path, flags, m);
  } else {
    REAL(openat);
    fd = real_openat(dirfd, path, flags, m);
  }
  if (fd >= 0) track(fd, abs);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open", AT_FDCWD, path, flags, m);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open64", AT_FDCWD, path, flags, m);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_open("openat", dirfd, path, flags, m);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_open("openat", dirfd, path, flags, m);
}
int __open_2(const char* path, int flags) {
  return do_open("open", AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return do_open("open64", AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return do_open("openat", dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return do_open("openat", dirfd, path, flags, 0);
}
int creat(const char* path, mode_t m) {
  return do_open("open", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, m);
}
int creat64(const char* path, mode_t m) {
  return do_open("open", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, m);
}

int close(int fd) {
  REAL(close);
  untrack(fd);
  return real_close(fd);
}

static int renamed(const char* op, int olddir, const char* from, int newdir, const char* to,
                   char* abs_to) {
  char abs_from[PATH_MAX];
  resolve(olddir, from, abs_from);
  resolve(newdir, to, abs_to);
  // Counted once, on whichever side lies under the folders.
  return hit(op, under(abs_to, roots, nroots) ? abs_to : abs_from);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  char abs_to[PATH_MAX];
  int e = renamed("rename", AT_FDCWD, from, AT_FDCWD, to, abs_to);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_rename(from, to);
  if (r == 0) dirtied(abs_to);
  return r;
}

int renameat(int od, const char* from, int nd, const char* to) {
  REAL(renameat);
  char abs_to[PATH_MAX];
  int e = renamed("rename", od, from, nd, to, abs_to);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_renameat(od, from, nd, to);
  if (r == 0) dirtied(abs_to);
  return r;
}

int renameat2(int od, const char* from, int nd, const char* to, unsigned int flags) {
  REAL(renameat2);
  char abs_to[PATH_MAX];
  int e = renamed("rename", od, from, nd, to, abs_to);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_renameat2(od, from, nd, to, flags);
  if (r == 0) dirtied(abs_to);
  return r;
}

long syscall(long number, ...) {
  REAL(syscall);
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i)
    a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2) {
    char abs_to[PATH_MAX];
    int e = renamed("rename", (int)a[0], (const char*)a[1], (int)a[2], (const char*)a[3], abs_to);
    if (e) {
      errno = e;
      return -1;
    }
    long r = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (r == 0) dirtied(abs_to);
    return r;
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int link(const char* from, const char* to) {
  REAL(link);
  char abs_to[PATH_MAX];
  int e = renamed("link", AT_FDCWD, from, AT_FDCWD, to, abs_to);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_link(from, to);
  if (r == 0) dirtied(abs_to);
  return r;
}

int linkat(int od, const char* from, int nd, const char* to, int flags) {
  REAL(linkat);
  char abs_to[PATH_MAX];
  int e = renamed("link", od, from, nd, to, abs_to);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_linkat(od, from, nd, to, flags);
  if (r == 0) dirtied(abs_to);
  return r;
}

static int path_call(const char* op, int dirfd, const char* path) {
  char abs[PATH_MAX];
  resolve(dirfd, path, abs);
  return hit(op, abs);
}

int unlink(const char* path) {
  REAL(unlink);
  int e = path_call("unlink", AT_FDCWD, path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  int e = path_call((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", dirfd, path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_unlinkat(dirfd, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  int e = path_call("rmdir", AT_FDCWD, path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_rmdir(path);
}

int mkdir(const char* path, mode_t m) {
  REAL(mkdir);
  char abs[PATH_MAX];
  resolve(AT_FDCWD, path, abs);
  int e = hit("mkdir", abs);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_mkdir(path, m);
  if (r == 0) dirtied(abs);
  return r;
}

int mkdirat(int dirfd, const char* path, mode_t m) {
  REAL(mkdirat);
  char abs[PATH_MAX];
  resolve(dirfd, path, abs);
  int e = hit("mkdir", abs);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_mkdirat(dirfd, path, m);
  if (r == 0) dirtied(abs);
  return r;
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  REAL(utimensat);
  const char* volatile p = path;  // futimens passes none
  if (p) {
    int e = path_call("utimes", dirfd, path);
    if (e) {
      errno = e;
      return -1;
    }
  }
  return real_utimensat(dirfd, path, times, flags);
}

// ---- descriptor calls ----

static int fd_call(const char* op, int fd) {
  const char* p = tracked(fd);
  if (!p) return 0;
  char copy[PATH_MAX];
  snprintf(copy, sizeof copy, "%s", p);
  return hit(op, copy);
}

#define FD_CALL(op, fd, fail) \
  do {                        \
    int e_ = fd_call(op, fd); \
    if (e_) {                 \
      errno = e_;             \
      return fail;            \
    }                         \
  } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
  setup();
  FD_CALL("write", fd, -1);
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  FD_CALL("write", fd, -1);
  return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite64);
  FD_CALL("write", fd, -1);
  return real_pwrite64(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  REAL(writev);
  FD_CALL("write", fd, -1);
  return real_writev(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  REAL(pwritev);
  FD_CALL("write", fd, -1);
  return real_pwritev(fd, iov, cnt, off);
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  FD_CALL("truncate", fd, -1);
  return real_ftruncate(fd, len);
}

int ftruncate64(int fd, off_t len) {
  REAL(ftruncate64);
  FD_CALL("truncate", fd, -1);
  return real_ftruncate64(fd, len);
}

int fchmod(int fd, mode_t m) {
  REAL(fchmod);
  FD_CALL("chmod", fd, -1);
  return real_fchmod(fd, m);
}

int fsync(int fd) {
  REAL(fsync);
  FD_CALL("fsync", fd, -1);
  int r = real_fsync(fd);
  if (r == 0) flushed(tracked(fd));
  return r;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  FD_CALL("fdatasync", fd, -1);
  int r = real_fdatasync(fd);
  if (r == 0) flushed(tracked(fd));
  return r;
}
