// The tray's system pieces where there is no Windows shell: no notification-area kit
// (the command says so), a lock file of the user's session for the single instance,
// and posix_spawn for a detached start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/host/shell.h"
#include "agent/tray.h"
#include "base/file.h"
#include "base/path.h"
#include "base/spawn.h"

extern char** environ;

namespace agent {

namespace {

// The session's runtime folder when there is one (it ends with the session), else the
// user's cache folder, else a name of the account's own in /tmp.
std::string lockPath() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && base::IsAbsPath(r))
    return base::JoinPath(r, "quillbrook-tray.lock");
  if (std::string cache = userCacheDir(); !cache.empty()) {
    std::string dir = base::JoinPath(cache, "QuillBrook");
    if (base::MkdirAll(dir, 0700)) return base::JoinPath(dir, "tray.lock");
  }
  return "/tmp/quillbrook-tray-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace

lockTry trySessionLock() {
  lockTry out;
  const std::string path = lockPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    out.err = base::PathError("open", path, errno);
    return out;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    out.busy = e == EWOULDBLOCK;
    out.err = base::PathError("flock", path, e);
    return out;
  }
  out.release = [fd] { ::close(fd); };
  return out;
}

std::string takeRelaunchMarker() {
  const std::string name(kTrayRelaunchedEnv);
  const char* v = std::getenv(name.c_str());
  std::string out = v ? v : "";
  // Read once: a later relaunch that is not for an update must not pass it on.
  ::unsetenv(name.c_str());
  return out;
}

std::unique_ptr<trayShell> systemTrayKit() {
  return nullptr;
}

base::Result<void> startDetached(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv)
    av.push_back(a.data());
  av.push_back(nullptr);

  // Our environment with the extra entries in place of any of the same name.
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extraEnv)
      replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  std::vector<char*> ev;
  for (auto& e : env)
    ev.push_back(e.data());
  ev.push_back(nullptr);

  base::SpawnAttr attr;
  // Its own process group, so that nothing aimed at ours reaches it.
  posix_spawnattr_t* a = const_cast<posix_spawnattr_t*>(attr.get());
  short flags = 0;
  posix_spawnattr_getflags(a, &flags);
  posix_spawnattr_setflags(a, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(a, 0);
  base::SpawnActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), fa.get(), a, av.data(), ev.data());
  if (rc != 0) return base::Fail(base::PathError("posix_spawn", path, rc));
  return {};
}

}  // namespace agent
