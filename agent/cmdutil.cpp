// The helpers every command shares.
#include "agent/cmdutil.h"

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>

#include "agent/host/manager.h"
#include "agent/host/qnap.h"
#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace agent {

cmdFlags flagSet(std::string_view cmd, base::Writer& err, std::string_view usageLine) {
  cmdFlags f;
  f.set = std::make_unique<flags::FlagSet>(std::string(cmd));
  f.set->SetOutput(&err);
  f.stateDir = f.set->String(
      "state-dir", "",
      i18n::D("dossier unique de l'agent à la place des emplacements du système (ou $%s)",
              "QUILLBROOK_STATE_DIR"));
  // The usage callback keeps a raw pointer to the flag set, which stays valid only while f.set
  // owns it. The usage line itself is copied into the callback.
  flags::FlagSet* fs = f.set.get();
  // The usage line is translated when printed, like every other text.
  fs->SetUsage([fs, line = std::string(usageLine)] {
    (void)fs->Output().Write(i18n::D("Usage : %s %s\n", kProgram, i18n::D(line)));
    fs->PrintDefaults();
  });
  return f;
}

std::string* profileFlag(flags::FlagSet& fs) {
  return fs.String("profile", "",
                   std::string(i18n::D("profil (personne) concerné, par son nom ou son "
                                       "identifiant (défaut : le profil principal)")));
}

// A negative n accepts any number of positionals. A parse error returns false without printing the
// usage again here.
bool parse(flags::FlagSet& fs, const std::vector<std::string>& args, int n) {
  if (!fs.Parse(args)) return false;
  if (n < 0 || fs.NArg() == static_cast<size_t>(n)) return true;
  fs.Usage();
  return false;
}

base::Result<std::vector<std::string>> parseInterspersed(flags::FlagSet& fs,
                                                         const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<std::string> rest = args;
  // Each pass parses options up to the first positional, takes that word off and parses the rest
  // again, so options may follow positionals. "view tel --profile x on" yields view, tel and on,
  // with --profile set.
  for (;;) {
    QB_RETURN_IF_ERROR(fs.Parse(rest));
    const auto& left = fs.Args();
    if (left.empty()) return positionals;
    positionals.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
}

void print(base::Writer& w, std::string_view text) {
  (void)w.Write(text);
}

// Always returns 1, a failed command's exit code, after writing the error localized to the default
// language.
int fail(base::Writer& w, std::string_view cmd, const base::Error& err) {
  (void)w.Write(base::Sprintf("%s %s : %v\n", kProgram, cmd, i18n::Localize(i18n::Default(), err)));
  return 1;
}

bool processElevated() {
#ifdef _WIN32
  // An administrator's process runs with the limited token unless elevated.
  HANDLE token = nullptr;
  // A token that cannot be opened counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &n);
  CloseHandle(token);
  // A failed elevation query also counts as not elevated.
  return ok && e.TokenIsElevated != 0;
#else
  return ::geteuid() == 0;
#endif
}

base::Result<platform::Paths> paths(std::string_view stateDir,
                                    const std::function<bool()>& elevated) {
  QB_ASSIGN_OR_RETURN(platform::Paths p, platform::Resolve(stateDir));
  // With an override folder, the rights check is skipped entirely.
  if (!p.override_dir && !elevated()) {
    return base::Fail(i18n::New(
        "droits administrateur nécessaires : ouvrir le Terminal (ou PowerShell) avec « Exécuter "
        "en tant qu'administrateur »"));
  }
  return p;
}

base::Result<platform::Paths> paths(std::string_view stateDir) {
  return paths(stateDir, processElevated);
}

base::Result<config::Config> loadConfig(const platform::Paths& p) {
  auto cfg = config::Load(p.config);
  // Only the not-configured error is reworded with a hint; other load errors pass through
  // unchanged.
  if (!cfg && base::Is(cfg.error(), config::ErrNotConfigured())) {
    return base::Fail(i18n::Errorf(
        "agent pas encore configuré (%s) : lancer d'abord « %s install » (ou « %s run »)", p.config,
        kProgram, kProgram));
  }
  return cfg;
}

std::string humanBytes(uint64_t n) {
  return i18n::Bytes(i18n::Default(), n);
}

void restartIfRunning(base::Writer& out, base::Writer& err) {
  auto m = managerFactory();
  // A factory error or a null manager ends the function silently.
  if (!m || !*m) return;
  auto st = (*m)->Status();
  // A failed status query counts as not installed, so it leads to the foreground hint.
  platform::svcState state = st ? st->State : platform::kSvcNotInstalled;
  if (state == platform::kSvcRunning) {
    auto done = (*m)->Stop();
    // Start is tried only after Stop succeeds; the error shown is that of the step that failed.
    if (done) done = (*m)->Start();
    if (done) {
      (void)out.Write(std::string(i18n::D("Service redémarré.")) + "\n");
    } else {
      (void)err.Write(i18n::D(
          "Redémarrage du service impossible (%v) : lancer « %s stop » puis « %s start ».\n",
          done.error().text(), kProgram, kProgram));
    }
    return;
  }
  if (state == platform::kSvcNotInstalled) {
    (void)out.Write(
        i18n::D("Si l'agent tourne au premier plan (%s run), le relancer pour en tenir compte.\n",
                kProgram));
  }
  // Installed and stopped: the change applies at its next start.
}

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  // Any value other than exactly "1", such as "true" or "01", counts as unset.
  return v != nullptr && std::string_view(v) == "1";
}

bool onHeadless() {
  return envIsOne("QUILLBROOK_QNAP") || envIsOne("QUILLBROOK_DOCKER");
}

std::vector<std::string> nasRoots(std::string_view share, std::string_view containerPhotos) {
  // Only the container variable is checked here. Without it the share's roots are used, whether or
  // not the other headless variable is set.
  if (!envIsOne("QUILLBROOK_DOCKER")) return qnapRoots(share);
  // In a container, the photos folder is offered only when it exists as a directory; otherwise
  // nothing is offered.
  if (base::IsDir(containerPhotos)) return {std::string(containerPhotos)};
  return {};
}

std::vector<std::string> nasRoots() {
  return nasRoots(kQnapShare, kContainerPhotos);
}

std::string nasDefaultDest(std::string_view share, std::string_view containerPhotos) {
  // The same split holds: in a container the default is the first root, or empty when the photos
  // folder is missing.
  if (!envIsOne("QUILLBROOK_DOCKER")) return qnapDefaultDest(share);
  auto roots = nasRoots(share, containerPhotos);
  return roots.empty() ? std::string() : roots.front();
}

std::string nasDefaultDest() {
  return nasDefaultDest(kQnapShare, kContainerPhotos);
}

}  // namespace agent
