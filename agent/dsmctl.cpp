// The DSM account's controller: folders allowed per account, ownership of profiles,
// the accounts and groups of the system's account database.
#include "agent/dsmctl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, which dsmRunProgram copies into the child's environment.
extern char** environ;
#endif

#include "agent/cmdutil.h"
#include "agent/consolectl.h"
#include "agent/routing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/spawn.h"
#include "i18n/i18n.h"
#include "platform/syscmd.h"
#include "version/version.h"

namespace agent {

namespace {

// An empty value counts as unset, so a variable set to "" still gives the fallback.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The owner tag stored on profiles made for a DSM account, e.g. account "u1" gives "dsm:u1".
std::string dsmOwner(std::string_view account) {
  return "dsm:" + std::string(account);
}

// Whether path is dir itself or lies below it (exact, letter case included).
bool atOrBelow(std::string_view path, std::string_view dir) {
  // An empty dir matches nothing, rather than every path.
  if (dir.empty()) return false;
  if (path == dir) return true;
  std::string d(dir);
  // The trailing slash keeps siblings apart: "/v/a/bc" is not below "/v/a/b", since "/v/a/b/" is
  // not its prefix.
  if (d.back() != '/') d += '/';
  return path.starts_with(d);
}

}  // namespace

dsmSystem& dsmSys() {
  // The static is built on the first call only, so the environment variables are read once and
  // later changes to them are not seen.
  static dsmSystem s{
      envOr("QUILLBROOK_DSM_AUTHENTICATE", "/usr/syno/synoman/webman/modules/authenticate.cgi"),
      envOr("QUILLBROOK_DSM_ACLTOOL", "/usr/syno/bin/synoacltool"),
      envOr("QUILLBROOK_DSM_VOLUMES", "/volume"),
      envOr("QUILLBROOK_DSM_HOMES", "/var/services/homes/"),
      envOr("QUILLBROOK_DSM_PASSWD", "/etc/passwd"),
  };
  return s;
}

dsmRan dsmRunProgram(std::string_view path, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, bool combined) {
  dsmRan r;
#ifdef _WIN32
  (void)path, (void)args, (void)extraEnv, (void)combined;
  r.error = base::New("DSM programs run on Synology only");
#else
  // Builds the child's environment. An inherited entry is dropped when an extra entry has the same
  // name (the text before the first '='), and the extras are appended after, so they replace it.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These pointers point into the strings of env and argv, so both vectors must stay unchanged
  // until posix_spawn has returned.
  std::vector<char*> cenv;
  for (auto& e : env)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // argv[0] is the program path itself.
  std::vector<std::string> argv{std::string(path)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except the ones dup2 places on descriptors 1
  // and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.error = base::Errorf("exec: pipe: %w", base::Errno(errno));
    return r;
  }
  // If the second pipe fails, the first one is closed before returning.
  if (::pipe2(err, O_CLOEXEC) != 0) {
    r.error = base::Errorf("exec: pipe: %w", base::Errno(errno));
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  base::SpawnActions fa;
  // Standard input comes from /dev/null, so the program cannot wait on input.
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), out[1], 1);
  // When combined, standard error shares the out pipe. Nothing then writes to err, so r.err stays
  // empty.
  posix_spawn_file_actions_adddup2(fa.get(), combined ? out[1] : err[1], 2);
  base::SpawnAttr attr;
  pid_t pid = -1;
  std::string full(path);
  // The path is used as given, with no PATH search. The parent closes its write ends whatever rc
  // is, so reading sees end of file once the child exits.
  int rc = ::posix_spawn(&pid, full.c_str(), fa.get(), attr.get(), cargv.data(), cenv.data());
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.error = base::Errorf("fork/exec %s: %w", full, base::Errno(rc));
    return r;
  }
  // Output is read before waiting, since a child blocked on a full pipe would never exit.
  base::DrainPipes(out[0], err[0], r.out, r.err);
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure ends the run with that
  // error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = base::Errorf("wait: %w", base::Errno(errno));
      return r;
    }
  }
  // Exit 0 leaves error empty. Another exit code is carried in an ExitError. Death by a signal
  // gives code -1, with the signal and the core-dump flag.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.error = base::Error(std::make_shared<platform::ExitError>(WEXITSTATUS(status), 0, false));
  } else if (WIFSIGNALED(status)) {
    r.error = base::Error(
        std::make_shared<platform::ExitError>(-1, WTERMSIG(status), WCOREDUMP(status) != 0));
  }
#endif
  return r;
}

std::vector<std::string> dsmVolumes() {
  std::vector<std::string> out;
#ifndef _WIN32
  glob_t g{};
  // With volumes "/volume", the pattern "/volume*" matches e.g. "/volume1" and "/volumeUSB1". Only
  // matches that are folders are kept, and a failed or empty glob gives an empty list.
  std::string pattern = dsmSys().volumes + "*";
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i)
      if (base::IsDir(g.gl_pathv[i])) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
#endif
  // The sort is by text, so "/volume10" comes before "/volume2".
  std::sort(out.begin(), out.end());
  return out;
}

// Starts as dsmHome. newDSMController calls it only when it is set, and leaves home empty
// otherwise.
std::function<std::string(std::string_view)> dsmHomeFunc = dsmHome;

std::string dsmHome(std::string_view account) {
#ifndef _WIN32
  std::string name(account);
  struct passwd pw {
  }, *found = nullptr;
  // The buffer has a fixed size. If lookup fails, including when the entry does not fit, the
  // search falls through to the DSM home folders.
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir && base::IsDir(found->pw_dir)) {
    return found->pw_dir;
  }
#endif
  // homes ends in "/", so it is joined by plain concatenation. The second candidate is the first
  // volume's homes, e.g. "/volume1/homes/u1".
  for (std::string c : {dsmSys().homes + std::string(account),
                        dsmSys().volumes + "1/homes/" + std::string(account)}) {
    if (base::IsDir(c)) return c;
  }
  return {};
}

bool dsmIsAdmin(std::string_view account) {
#ifdef _WIN32
  (void)account;
  return false;
#else
  std::string name(account);
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  // getgrouplist returns -1 when the array is too small and puts the needed count in n. The loop
  // grows the array to that count.
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), found->pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // The loop gives up, answering false, when the reported count does not grow or exceeds 65536,
    // so it cannot run forever.
    if (n <= static_cast<int>(groups.size()) || n > 65536) return false;
    groups.resize(static_cast<size_t>(n));
  }
  struct group gr {
  }, *g = nullptr;
  std::vector<char> gbuf(65536);
  // Membership is checked by comparing the gid of the group named "administrators" with the
  // account's gids.
  if (::getgrnam_r("administrators", &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) return false;
  return std::find(groups.begin(), groups.end(), g->gr_gid) != groups.end();
#endif
}

base::Error dsmPermHint(const base::Error& err) {
  // An empty error passes through unchanged. %w wraps err, so base::Is still finds the permission
  // error behind the hint.
  if (!err || !base::Is(err, base::ErrPermission())) return err;
  return i18n::Errorf(
      "%w. Fernhollow n'a pas encore le droit d'écrire ici : Panneau de configuration › Dossier "
      "partagé › homes (ou le dossier choisi) › Modifier › Autorisations › menu « Utilisateurs "
      "internes du système » › QuillBrook : cocher Lecture/écriture, puis réessayer",
      err);
}

std::shared_ptr<dsmController> newDSMController(const platform::Paths& p,
                                                const restartCallback& restart, bool admin,
                                                std::string_view account) {
  // The local controller starts bound to no profile. If the config loads, it is bound to the first
  // profile the account owns. A config that fails to load leaves setup empty.
  auto c = std::make_shared<dsmController>();
  c->home = dsmHomeFunc ? dsmHomeFunc(account) : std::string();
  c->local = localController(p, true, restart, std::string(dsmNoProfile));
  c->user = std::string(account);
  c->admin = admin;
  if (auto cfg = loadConfig(p)) {
    c->setup = cfg->dsm;
    auto owned = cfg->OwnedBy(dsmOwner(account));
    if (!owned.empty()) c->local.profile = owned.front().id;
  }
  return c;
}

std::string dsmController::accountDir() const {
  // For example, root "/volume1/photos" and user "u1" give "/volume1/photos/u1". Without DSM
  // settings or a root, the result is empty.
  if (!setup || setup->root.empty()) return {};
  return base::JoinPath(setup->root, user);
}

std::string dsmController::defaultDest() const {
  if (std::string a = accountDir(); !a.empty()) return a;
  // The order is the account folder, then home's "Photos" as resolved by resolveExisting, then
  // empty.
  if (!home.empty()) return resolveExisting(base::JoinPath(home, "Photos"));
  return {};
}

std::vector<std::string> dsmController::roots() const {
  // Administrators may use every volume, other accounts only their home. With no home the list is
  // empty, and Browse then shows its no-folder message.
  if (admin) return dsmVolumes();
  if (!home.empty()) return {resolveExisting(home)};
  return {};
}

base::Result<void> dsmController::checkDest(std::string_view folder) const {
  // A relative path is refused, and the message suggests defaultDest.
  if (!base::IsAbsPath(folder)) {
    return base::Fail(base::New("donner un chemin complet (par exemple " + defaultDest() + ")"));
  }
  // The folder is cleaned and resolved before comparing, so ".." segments and links are judged
  // where they end up.
  const std::string e = resolveExisting(base::CleanPath(folder));
  if (admin) {
    // For administrators, anything under the homes prefix is also accepted, by a plain prefix
    // test.
    if (within(e, roots()).ok || e.starts_with(dsmSys().homes)) return {};
    return base::Fail(i18n::New(
        "choisir un dossier d'un volume du NAS (/volume1/…) ou d'un disque USB (/volumeUSB1/…)"));
  }
  const std::string mine = accountDir();
  // Other accounts are limited to their account folder or their home, both resolved the same way
  // as the folder.
  if (!mine.empty() && atOrBelow(e, resolveExisting(mine))) return {};
  if (!home.empty() && atOrBelow(e, resolveExisting(home))) return {};
  // The refusal names the account folder when there is one, else the home.
  if (!mine.empty()) {
    return base::Fail(i18n::Errorf(
        "choisir %s, ou un dossier de votre espace personnel ; un administrateur peut choisir "
        "ailleurs",
        mine));
  }
  return base::Fail(i18n::Errorf(
      "choisir un dossier de votre espace personnel (%s/…) ; un administrateur peut choisir "
      "ailleurs",
      home));
}

folderList dsmController::Browse(std::string_view dir) const {
  // The first message is for an empty roots list, the second for a folder that cannot be read.
  return browseFolders(
      dir, roots(),
      i18n::D("aucun dossier disponible pour ce compte (service de dossier personnel de DSM "
              "désactivé ?)"),
      i18n::D("Fernhollow ne peut pas lire ce dossier : donner Lecture/écriture au compte interne "
              "QuillBrook sur ce dossier partagé (Panneau de configuration › Dossier partagé › "
              "Modifier › Autorisations › « Utilisateurs internes du système »)"));
}

base::Result<std::string> dsmController::Mkdir(std::string_view parent,
                                               std::string_view name) const {
  auto made = mkdirIn(parent, name, roots());
  // A permission failure is returned with the control-panel hint.
  if (!made) return base::Fail(dsmPermHint(made.error()));
  return made;
}

controllerPtr dsmController::WithProfile(std::string_view id) const {
  auto c = std::make_shared<dsmController>(*this);
  // Binds a copy to the profile only if this account owns it. An unknown id, another account's
  // profile or a config that fails to load leaves the copy with no profile.
  c->local.profile = std::string(dsmNoProfile);
  if (auto cfg = loadConfig(local.p)) {
    for (const config::Profile& prof : cfg->OwnedBy(dsmOwner(user))) {
      if (prof.id == id) {
        c->local.profile = prof.id;
        break;
      }
    }
  }
  return c;
}

base::Result<std::vector<ctlProfile>> dsmController::Profiles() const {
  // A config load error is passed up. Only profiles tagged with this account's owner are listed.
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(local.p));
  std::vector<ctlProfile> out;
  for (const config::Profile& prof : cfg.OwnedBy(dsmOwner(user)))
    out.push_back({prof.id, prof.name, prof.dest_dir});
  return out;
}

base::Result<ctlProfile> dsmController::CreateProfile(std::string_view name,
                                                      std::string_view folder) const {
  std::string f(folder);
  // An empty folder means defaultDest. It passes checkDest like any other folder.
  if (f.empty()) f = defaultDest();
  QB_RETURN_IF_ERROR(checkDest(f));
  // The account folder may not exist yet, so it is created (0755) before the profile points at it.
  if (std::string mine = accountDir(); !mine.empty() && samePath(f, mine)) {
    if (auto made = base::MkdirAll(mine, 0755); !made) return base::Fail(dsmPermHint(made.error()));
  }
  std::string n(name);
  // An empty name falls back to the account name.
  if (n.empty()) n = user;
  auto made = local.createProfile(n, f, dsmOwner(user), user);
  if (!made) return base::Fail(dsmPermHint(made.error()));
  return made;
}

base::Result<void> dsmController::SetDest(std::string_view folder, bool force) const {
  // The folder is checked before local changes anything. SetDest and MoveTo both add the
  // control-panel hint to permission failures.
  QB_RETURN_IF_ERROR(checkDest(folder));
  auto r = local.SetDest(folder, force);
  if (!r) return base::Fail(dsmPermHint(r.error()));
  return {};
}

base::Result<void> dsmController::MoveTo(std::string_view folder, bool deleteOld) const {
  QB_RETURN_IF_ERROR(checkDest(folder));
  auto r = local.MoveTo(folder, deleteOld);
  if (!r) return base::Fail(dsmPermHint(r.error()));
  return {};
}

base::Result<ctlStatus> dsmController::Status() const {
  // A bound controller reports the profile's status. Without a profile, a status is built from the
  // config alone.
  if (local.profile != dsmNoProfile) return local.Status();
  auto cfg = loadConfig(local.p);
  if (!cfg) return std::unexpected(cfg.error());
  ctlStatus s;
  s.Running = true;
  s.NoProfile = true;
  s.Name = cfg->AgentName();
  s.AgentID = cfg->agent_id;
  s.Dest = defaultDest();
  s.Version = std::string(version::Commit());
  s.Serial = std::string(version::Serial());
  // While DSM is not yet set up, administrators are offered the setup and other accounts are told
  // to wait.
  if (!cfg->dsm) {
    s.DSMSetup = admin;
    s.DSMWait = !admin;
  }
  return s;
}

ctlBackup dsmController::ExportKey(std::string_view passphrase) const {
  // Non-administrators get an empty backup with an explaining error.
  if (!admin) {
    return {{},
            i18n::New("la clé de secours se télécharge depuis un compte administrateur du NAS")};
  }
  return local.ExportKey(passphrase);
}

}  // namespace agent
