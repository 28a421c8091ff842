/*
 * Serializes the load, edit and save of the settings file. entryFor keeps one shared Entry per
 * lock-file path for the life of the process. LockChanges locks that Entry's recursive mutex and,
 * on the outermost hold only, creates the folder, opens the lock file and takes flock on it. The
 * ChangeLock destructor undoes these steps in reverse order. Change keeps one lock from Load
 * through edit to Save.
 */
#include "config/lock.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "base/sys.h"

namespace config {

struct ChangeLock::Entry {
  std::recursive_mutex mu;
  // Touched only by the thread that holds mu.
  int depth = 0;
  base::Fd fd;
  std::string path;
};

namespace {

// Entries are never erased, so every later call for the same path shares one mutex.
std::shared_ptr<ChangeLock::Entry> entryFor(const std::string& lockPath) {
  static std::mutex mapMu;
  static std::map<std::string, std::shared_ptr<ChangeLock::Entry>> entries;
  std::lock_guard lock(mapMu);
  auto& e = entries[lockPath];
  if (!e) {
    e = std::make_shared<ChangeLock::Entry>();
    e->path = lockPath;
  }
  return e;
}

}  // namespace

base::Result<ChangeLock> LockChanges(std::string_view folder) {
  std::string dir = base::CleanPath(folder);
  // Making the path absolute maps "cfg" and "./cfg" to one entry. If that fails, the cleaned
  // relative form is kept.
  if (auto abs = base::AbsPath(dir)) dir = *abs;
  std::shared_ptr<ChangeLock::Entry> e = entryFor(base::JoinPath(dir, kLockFileName));
  e->mu.lock();
  if (e->depth == 0) {
    // A failure must release the mutex itself, since no ChangeLock exists to do it. depth stays 0,
    // so the next caller retries the open.
    auto fail = [&](base::Error err) -> base::Result<ChangeLock> {
      e->fd = base::Fd();
      e->mu.unlock();
      return base::Fail(std::move(err));
    };
    if (auto made = base::MkdirAll(dir, 0700); !made) return fail(made.error());
    auto fd = base::OpenFile(e->path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return fail(fd.error());
    // A signal may interrupt the wait. Only errors other than EINTR end it.
    while (base::sys::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(base::PathError("flock", e->path, errno));
    }
    e->fd = std::move(*fd);
  }
  ++e->depth;
  return ChangeLock(std::move(e));
}

ChangeLock::~ChangeLock() {
  if (!e_) return;
  // Nested holds on one thread go 2→1→0, and only the last one closes the descriptor.
  if (--e_->depth == 0) e_->fd = base::Fd();  // closing drops the flock
  e_->mu.unlock();
}

base::Result<Config> Change(std::string_view folder,
                            const std::function<base::Result<bool>(Config&)>& edit) {
  QB_ASSIGN_OR_RETURN(ChangeLock held, LockChanges(folder));
  QB_ASSIGN_OR_RETURN(Config cfg, Load(folder));
  QB_ASSIGN_OR_RETURN(bool save, edit(cfg));
  if (save) QB_RETURN_IF_ERROR(Save(folder, cfg));
  return cfg;
}

}  // namespace config
