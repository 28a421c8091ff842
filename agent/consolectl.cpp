// The console session's controller: its own rules for profiles, the rescue key and
// photos folders, and the folder chooser over the allowed roots.
#include "agent/consolectl.h"

#include <sys/stat.h>

#include "agent/cmdutil.h"
#include "agent/routing.h"
#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "platform/accounts.h"

namespace agent {

namespace {

// Whether folder is another profile's (its folder, or marked for it): a console
// session may not take it, even with force.
bool otherProfiles(const config::Config& cfg, const config::Profile& self,
                   const std::string& folder) {
  // Profiles with no folder of their own are skipped, so an empty dest_dir never claims a folder;
  // samePath decides whether two spellings name the same folder.
  for (const config::Profile& other : cfg.AllProfiles()) {
    if (other.id != self.id && !other.dest_dir.empty() && samePath(other.dest_dir, folder)) {
      return true;
    }
  }
  // With no marker, an empty owner or a marker naming this very profile, only the folder
  // comparison above decides.
  auto owner = ingest::MarkerOwner(folder);
  if (!owner || owner->empty() || *owner == self.id) return false;
  // A marker counts only while the profile it names still exists in the configuration; a marker
  // naming a profile that is gone blocks nothing.
  auto marked = cfg.Profile(*owner);
  return marked && marked->id != self.id;
}

}  // namespace

std::vector<std::string> consoleRoots(
    const config::Profile& prof, bool headless, const std::vector<std::string>& nas,
    const std::function<base::Result<std::string>(std::string_view sid)>& pictures,
    const std::vector<std::string>& drives) {
  std::vector<std::string> candidates;
  // On a storage box without a desktop only the shared folders are offered; the Pictures lookup
  // and the drives are not consulted.
  if (headless) {
    candidates = nas;
  } else {
    if (auto pics = pictures(prof.owner_sid); pics && !pics->empty()) {
      // The root is the Pictures folder's parent: a Pictures folder at /home/anne/Pictures gives
      // /home/anne.
      candidates.push_back(base::DirName(*pics));
    }
    candidates.insert(candidates.end(), drives.begin(), drives.end());
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // Candidates that are not existing folders are dropped before any resolving.
    if (!base::IsDir(c)) continue;
    std::string r = resolveExisting(base::CleanPath(c));
    // After cleaning and resolving, two candidates naming the same real folder are kept once, in
    // the order first seen.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> consoleController::roots() const {
  auto r = local_.prof();
  // Without a readable profile there are no roots, so checkDest refuses every folder and the
  // chooser offers none.
  if (!r) return {};
  // An injected roots function takes precedence over the system lookup.
  if (roots_) return roots_(r->prof);
  return consoleRoots(
      r->prof, onHeadless(), nasRoots(),
      [](std::string_view sid) { return platform::DefaultPictures(sid); }, externalRoots());
}

base::Result<std::string> consoleController::checkDest(std::string_view folder) const {
  if (!base::IsAbsPath(folder)) return base::Fail(i18n::New("donner un chemin complet"));
  // Relative paths were refused above. Links are resolved before the roots check, so a link inside
  // a root that points outside it is judged by its target.
  std::string f = resolveExisting(base::CleanPath(folder));
  if (within(f, roots()).ok) return f;
  // The refusal text depends on the environment: the container variable is tested before the other
  // box variable, and anything else gets the generic hint.
  if (envIsOne("QUILLBROOK_DOCKER")) {
    return base::Fail(
        i18n::New("choisir un dossier dans /photos (le dossier du NAS monté dans le conteneur)"));
  }
  if (envIsOne("QUILLBROOK_QNAP")) {
    return base::Fail(i18n::New("choisir un dossier partagé du NAS (/share/…)"));
  }
  return base::Fail(
      i18n::New("depuis une autre machine, choisir un dossier de votre dossier personnel ou d'un "
                "disque externe ; ailleurs, le choisir depuis l'ordinateur lui-même"));
}

base::Result<ctlProfile> consoleController::CreateProfile(std::string_view,
                                                          std::string_view) const {
  // Both arguments are ignored: a console session always gets this refusal.
  return base::Fail(i18n::New("un profil se crée depuis l'ordinateur lui-même"));
}

ctlBackup consoleController::ExportKey(std::string_view passphrase) const {
  // The desktop check comes first, so on a computer the profile is not even read.
  if (!onHeadless()) {
    return {{}, i18n::New("la clé de secours se télécharge depuis l'ordinateur lui-même")};
  }
  // The rescue key opens every profile's photos: only the main profile's owner, who
  // set the storage box up, may take it away.
  auto r = local_.prof();
  if (!r) return {{}, r.error()};
  if (!r->cfg.IsMain(r->prof.id)) {
    return {{}, i18n::New("la clé de secours se télécharge depuis la session du profil principal")};
  }
  return local_.ExportKey(passphrase);
}

base::Result<void> consoleController::MoveTo(std::string_view folder, bool deleteOld) const {
  // The folder handed on is the checked one, cleaned and with links resolved, not the text
  // received.
  QB_ASSIGN_OR_RETURN(std::string f, checkDest(folder));
  return local_.MoveTo(f, deleteOld);
}

base::Result<std::vector<ctlProfile>> consoleController::Profiles() const {
  QB_ASSIGN_OR_RETURN(localController::profResult r, local_.prof());
  // A single entry: the session sees only the profile it is bound to.
  return std::vector<ctlProfile>{{r.prof.id, r.prof.name, r.prof.dest_dir}};
}

base::Result<void> consoleController::SetDest(std::string_view folder, bool force) const {
  QB_ASSIGN_OR_RETURN(std::string f, checkDest(folder));
  // The profile and configuration are read only when force was asked.
  if (force) {
    QB_ASSIGN_OR_RETURN(localController::profResult r, local_.prof());
    // Another profile's folder is never taken by force: force is dropped and the local
    // controller's own unforced checks decide.
    if (otherProfiles(r.cfg, r.prof, f)) force = false;
  }
  return local_.SetDest(f, force);
}

controllerPtr consoleController::WithProfile(std::string_view ref) const {
  const std::string& bound = local_.profile;
  // An empty reference or the bound profile yields a copy of this controller.
  if (ref.empty() || ref == bound) return std::make_shared<consoleController>(*this);
  // The main profile, named by the configuration's agent_id, is accepted only when this controller
  // is unbound or already bound to it.
  if (auto cfg = loadConfig(local_.p);
      cfg && ref == cfg->agent_id && (bound.empty() || bound == cfg->agent_id)) {
    return std::make_shared<consoleController>(*this);
  }
  // Any other reference gets a copy bound to dsmNoProfile, keeping the injected roots, so every
  // profile operation then fails instead of reaching another profile.
  localController none = local_;
  none.profile = std::string(dsmNoProfile);
  return std::make_shared<consoleController>(std::move(none), roots_);
}

folderList consoleController::Browse(std::string_view dir) const {
  // The two texts are given for an empty root list and for a folder that cannot be read.
  return browseFolders(dir, roots(), i18n::D("aucun dossier disponible"),
                       i18n::D("Fernhollow ne peut pas lire ce dossier"));
}

base::Result<std::string> consoleController::Mkdir(std::string_view parent,
                                                   std::string_view name) const {
  // Creation is confined to the same roots as browsing.
  return mkdirIn(parent, name, roots());
}

}  // namespace agent
