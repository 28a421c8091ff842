/*
 * Carries the per-user channel at both ends: each request and response is one JSON object, encoded
 * and decoded here. The server resolves each connection's caller SID to a proofController limited
 * to the profiles that account owns, then dispatches the named operation to it. Operations that
 * pick a folder need a write proof: the client gets a one-time name from the service, creates that
 * file in the folder with its own account and sends the request naming it. The service spends the
 * name, checks the file's owner, then rechecks the folder's identity just before acting.
 * pipeController forwards each controller method as one request per connection.
 */
#include "agent/userpipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "agent/cmdutil.h"
#include "agent/ctljson.h"
#include "agent/host/rights.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/errors.h"
#include "platform/winerror.h"
#include "version/version.h"

namespace agent {

namespace {
// Win32 error code for access denied, compared with the dial error's Windows code in userCallOn.
constexpr uint32_t kWinAccessDenied = 5;
}  // namespace

// Random token from the base library; Issue keeps only its first 16 characters after the proof
// prefix.
std::string randomToken() {
  return base::RandomHexToken(24);
}

const base::Error& ErrServiceDown() {
  static const base::Error e = i18n::New("le service Fernhollow ne répond pas");
  return e;
}
const base::Error& ErrNoAccess() {
  static const base::Error e = i18n::New("ce compte n'a pas accès à Fernhollow");
  return e;
}
const base::Error& ErrProfileOfOther() {
  static const base::Error e = i18n::New("ce profil appartient à un autre compte de l'ordinateur");
  return e;
}
const base::Error& ErrNoProfileYet() {
  static const base::Error e =
      i18n::New("pas encore de profil Fernhollow pour ce compte : « Créer mon profil »");
  return e;
}

// ---- messages ------------------------------------------------------------------------

namespace {

using Fields = base::JsonFields;

// Decodes the first JSON value in text and refuses anything but an object, so a bare array or
// string fails before any field is read.
base::Result<base::Json> objectOf(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::DecodeFirstJSON(text));
  if (!j.is_object()) return base::Fail(base::New("json: cannot unmarshal into an object"));
  return j;
}

// Appends one parsed record per array element. An absent key leaves out untouched and succeeds,
// and a non-array value fails. The first element that fails to parse aborts, with the records
// before it already appended.
template <typename T, typename F>
base::Result<void> listField(const Fields& f, std::string_view key, std::vector<T>& out, F parse) {
  const base::Json* v = f.Get(key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(base::Errorf("json: cannot unmarshal %s", key));
  for (const base::Json& e : *v) {
    QB_ASSIGN_OR_RETURN(T rec, parse(e));
    out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace

base::Json ToJSON(const lan::Device& d) {
  base::Json j = base::Json::object();
  j["ID"] = d.ID;
  j["Name"] = d.Name;
  j["CreatedAt"] = d.CreatedAt.FormatRFC3339Nano();
  j["LastSeen"] = d.LastSeen.FormatRFC3339Nano();
  j["Revoked"] = d.Revoked;
  j["Resend"] = d.Resend;
  base::Json s = base::Json::object();
  s["free_space"] = d.Settings.FreeSpace;
  s["pc_deletions"] = d.Settings.PCDeletions;
  s["trash_deletions"] = d.Settings.TrashDeletions;
  j["Settings"] = std::move(s);
  j["ProfileID"] = d.ProfileID;
  j["CanView"] = d.CanView;
  j["Folder"] = d.Folder;
  j["Claimed"] = d.Claimed;
  return j;
}

base::Result<lan::Device> deviceFromJSON(const base::Json& j) {
  Fields f(j);
  if (!f.ok()) return base::Fail(base::New("json: device is not an object"));
  lan::Device d;
  QB_RETURN_IF_ERROR(f.Str("ID", d.ID));
  QB_RETURN_IF_ERROR(f.Str("Name", d.Name));
  QB_RETURN_IF_ERROR(f.Time("CreatedAt", d.CreatedAt));
  QB_RETURN_IF_ERROR(f.Time("LastSeen", d.LastSeen));
  QB_RETURN_IF_ERROR(f.Bool("Revoked", d.Revoked));
  QB_RETURN_IF_ERROR(f.Bool("Resend", d.Resend));
  // A Settings value that is present but not an object fails the whole device; when absent, the
  // settings keep their defaults.
  if (const base::Json* s = f.Get("Settings")) {
    Fields g(*s);
    if (!g.ok()) return base::Fail(base::New("json: device settings are not an object"));
    QB_RETURN_IF_ERROR(g.Bool("free_space", d.Settings.FreeSpace));
    QB_RETURN_IF_ERROR(g.Bool("pc_deletions", d.Settings.PCDeletions));
    QB_RETURN_IF_ERROR(g.Bool("trash_deletions", d.Settings.TrashDeletions));
  }
  QB_RETURN_IF_ERROR(f.Str("ProfileID", d.ProfileID));
  QB_RETURN_IF_ERROR(f.Bool("CanView", d.CanView));
  QB_RETURN_IF_ERROR(f.Str("Folder", d.Folder));
  QB_RETURN_IF_ERROR(f.Bool("Claimed", d.Claimed));
  return d;
}

// Empty strings and false flags are left out, so a request carries only op plus what was set, and
// the message ends with a newline.
std::string encodeUserRequest(const userRequest& r) {
  base::Json j = base::Json::object();
  j["op"] = r.Op;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (r.Force) j["force"] = true;
  if (!r.ID.empty()) j["id"] = r.ID;
  if (!r.Passphrase.empty()) j["passphrase"] = r.Passphrase;
  if (!r.Proof.empty()) j["proof"] = r.Proof;
  if (!r.Profile.empty()) j["profile"] = r.Profile;
  if (!r.Name.empty()) j["name"] = r.Name;
  return base::DumpJSON(j) + "\n";
}

base::Result<userRequest> decodeUserRequest(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, objectOf(text));
  Fields f(j);
  userRequest r;
  QB_RETURN_IF_ERROR(f.Str("op", r.Op));
  QB_RETURN_IF_ERROR(f.Str("path", r.Path));
  QB_RETURN_IF_ERROR(f.Bool("force", r.Force));
  QB_RETURN_IF_ERROR(f.Str("id", r.ID));
  QB_RETURN_IF_ERROR(f.Str("passphrase", r.Passphrase));
  QB_RETURN_IF_ERROR(f.Str("proof", r.Proof));
  QB_RETURN_IF_ERROR(f.Str("profile", r.Profile));
  QB_RETURN_IF_ERROR(f.Str("name", r.Name));
  return r;
}

// Only fields that carry something are written: a zero count, empty lists and absent optionals are
// omitted, and the backup bytes go as Base64 text.
std::string encodeUserResponse(const userResponse& r) {
  base::Json j = base::Json::object();
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (r.Status) j["status"] = ToJSON(*r.Status);
  if (r.Pairing) j["pairing"] = ToJSON(*r.Pairing);
  if (!r.Devices.empty()) {
    base::Json a = base::Json::array();
    for (const lan::Device& d : r.Devices)
      a.push_back(ToJSON(d));
    j["devices"] = std::move(a);
  }
  if (!r.Backup.empty()) j["backup"] = base::Base64Encode(r.Backup);
  if (r.Count != 0) j["count"] = r.Count;
  if (!r.Trash.empty()) {
    base::Json a = base::Json::array();
    for (const ingest::TrashEntry& e : r.Trash) {
      base::Json t;
      ingest::to_json(t, e);
      a.push_back(std::move(t));
    }
    j["trash"] = std::move(a);
  }
  if (!r.List.empty()) {
    base::Json a = base::Json::array();
    for (const ctlProfile& p : r.List)
      a.push_back(ToJSON(p));
    j["profiles"] = std::move(a);
  }
  if (r.Profile) j["profile"] = ToJSON(*r.Profile);
  if (!r.Language.empty()) j["language"] = r.Language;
  if (!r.Proof.empty()) j["proof"] = r.Proof;
  return base::DumpJSON(j) + "\n";
}

// The backup is Base64-decoded only when non-empty. A status, pairing or profile object is parsed
// only when its key is present, leaving the optional empty otherwise.
base::Result<userResponse> decodeUserResponse(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, objectOf(text));
  Fields f(j);
  userResponse r;
  QB_RETURN_IF_ERROR(f.Str("error", r.Error));
  QB_RETURN_IF_ERROR(f.Str("code", r.Code));
  if (const base::Json* v = f.Get("status")) {
    QB_ASSIGN_OR_RETURN(r.Status, ctlStatusFromJSON(*v));
  }
  if (const base::Json* v = f.Get("pairing")) {
    QB_ASSIGN_OR_RETURN(r.Pairing, ctlPairingFromJSON(*v));
  }
  QB_RETURN_IF_ERROR(listField(f, "devices", r.Devices, deviceFromJSON));
  std::string backup;
  QB_RETURN_IF_ERROR(f.Str("backup", backup));
  if (!backup.empty()) {
    QB_ASSIGN_OR_RETURN(r.Backup, base::Base64Decode(backup));
  }
  QB_RETURN_IF_ERROR(f.Int("count", r.Count));
  QB_RETURN_IF_ERROR(listField(f, "trash", r.Trash,
                               [](const base::Json& e) { return ingest::ParseTrashEntry(e); }));
  QB_RETURN_IF_ERROR(listField(f, "profiles", r.List, ctlProfileFromJSON));
  if (const base::Json* v = f.Get("profile")) {
    QB_ASSIGN_OR_RETURN(r.Profile, ctlProfileFromJSON(*v));
  }
  QB_RETURN_IF_ERROR(f.Str("language", r.Language));
  QB_RETURN_IF_ERROR(f.Str("proof", r.Proof));
  return r;
}

// ---- write proof, service side --------------------------------------------------------

std::string proofNames::Issue(std::string_view sid, std::string_view folder) {
  // Proof prefix plus 16 characters of a fresh random token, made before the lock is taken.
  std::string name = std::string(kProofPrefix) + randomToken().substr(0, 16);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Expired entries are swept on every issue, so names nobody took leave the table at the next
  // issue after they expire.
  std::erase_if(issued_, [&](const issued& i) { return i.expires <= now; });
  // A caller asking again and again only ever holds the last few of its names, so the
  // table stays small whatever one account does.
  size_t mine = 0;
  // Walks from newest to oldest counting this account's entries, and erases each one from the
  // kProofsPerAccount-th on. With the new name added, the account then holds at most
  // kProofsPerAccount: for a limit of 4, the three newest survive and the new one makes four.
  for (auto it = issued_.rbegin(); it != issued_.rend();) {
    if (it->sid == sid && ++mine >= kProofsPerAccount) {
      // The element is erased through its forward iterator, std::next(it).base(); wrapping the
      // returned position resumes at the next older entry.
      it = std::reverse_iterator(issued_.erase(std::next(it).base()));
    } else {
      ++it;
    }
  }
  issued_.push_back(
      {std::string(sid), std::string(folder), name,
       now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kProofLifetime)});
  return name;
}

// True only when an unexpired entry with this name was issued to this account for this exact
// folder; a name not in the table gives false.
bool proofNames::Take(std::string_view sid, std::string_view folder, std::string_view name) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (auto it = issued_.begin(); it != issued_.end(); ++it) {
    if (it->name != name) continue;
    const bool ok = it->expires > now && it->sid == sid && it->folder == folder;
    issued_.erase(it);  // a name is good once, whoever tries it
    return ok;
  }
  return false;
}

namespace {

const base::Error& errBadProof() {
  static const base::Error e = i18n::New("preuve d'écriture absente ou invalide");
  return e;
}

// Only a bare file name with the proof prefix passes: separators of either kind and the dot names
// are refused, so the name cannot point outside the folder.
bool validProofName(std::string_view proof) {
  return !proof.empty() && proof.find('/') == std::string_view::npos &&
         proof.find('\\') == std::string_view::npos && proof != "." && proof != ".." &&
         proof.starts_with(kProofPrefix);
}

// The folder itself, never through a link at its end.
base::Result<base::Fd> openProvenFolder(std::string_view folder) {
  // O_DIRECTORY makes a non-directory fail, and the descriptor lets statProof and fstat look at
  // this very directory rather than at a path looked up again.
  return base::OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// Returns the folder's identity once its proof checks out. In order, the name is vetted, the
// folder opened without following a link, and the file looked up relative to that descriptor. Its
// type and owner are checked, and only then is the folder's stat taken for sameFolder.
base::Result<provenFolder> checkWriteProof(std::string_view folder, std::string_view proof,
                                           std::string_view callerSID) {
  if (!validProofName(proof)) return base::Fail(errBadProof());
  auto dir = openProvenFolder(folder);
  if (!dir) return base::Fail(i18n::Errorf("preuve d'écriture introuvable : %w", dir.error()));
  auto found = statProof(dir->get(), folder, proof);
  if (!found) return base::Fail(i18n::Errorf("preuve d'écriture introuvable : %w", found.error()));
  // A link or anything but a plain file proves nothing about the folder.
  if (!S_ISREG(found->st.st_mode)) return base::Fail(errBadProof());
  // The owner must match the caller's SID ignoring case, or be the Administrators group; an empty
  // caller SID fails unless the volume records no owner.
  const std::string& owner = found->owner;
  if (found->ownerless) {
    // Nothing to compare: the file's existence is all the volume can prove.
  } else if (callerSID.empty() ||
             !(base::EqualFold(owner, callerSID) || owner == platform::kAdministratorsSID)) {
    return base::Fail(
        i18n::New("ce dossier n'est pas accessible en écriture à l'utilisateur de Fernhollow : "
                  "choisir un dossier à vous ou un disque externe"));
  }
  provenFolder seen;
  if (base::sys::fstat(dir->get(), &seen.st) != 0) {
    return base::Fail(base::PathError("stat", folder, errno));
  }
  return seen;
}

// Fails alike when the folder can no longer be opened, when fstat fails, or when the reopened
// directory is a different file than the one proven, so a folder replaced between proof and action
// is refused.
base::Result<void> sameFolder(std::string_view folder, const provenFolder& proven) {
  auto dir = openProvenFolder(folder);
  struct stat st {};
  if (!dir || base::sys::fstat(dir->get(), &st) != 0 || !base::sys::SameFile(st, proven.st)) {
    return base::Fail(i18n::New("le dossier a changé depuis la preuve d'écriture"));
  }
  return {};
}

// ---- proofController -----------------------------------------------------------------

std::string proofController::issueProof(std::string_view folder) const {
  // Issues a name bound to this controller's caller and the given folder. With no names table it
  // returns the empty string, which the client rejects as a bad proof.
  return names ? names->Issue(callerSID, folder) : std::string();
}

// The name is taken from the table before the file is checked, so it is spent even when the check
// fails and cannot be tried again.
base::Result<provenFolder> proofController::proven(std::string_view folder,
                                                   std::string_view proof) const {
  if (!validProofName(proof) || !names || !names->Take(callerSID, folder, proof)) {
    return base::Fail(errBadProof());
  }
  return checkWriteProof(folder, proof, callerSID);
}

base::Result<void> proofController::moveWithProof(std::string_view folder, std::string_view proof,
                                                  bool deleteOld) const {
  // Proof first, then the identity recheck, then the move itself; without sameFolder, a folder
  // swapped after its proof was checked would still be used.
  QB_ASSIGN_OR_RETURN(provenFolder seen, proven(folder, proof));
  QB_RETURN_IF_ERROR(sameFolder(folder, seen));
  return localController::MoveTo(folder, deleteOld);
}

base::Result<void> proofController::setDestWithProof(std::string_view folder,
                                                     std::string_view proof, bool force) const {
  QB_ASSIGN_OR_RETURN(provenFolder seen, proven(folder, proof));
  QB_RETURN_IF_ERROR(sameFolder(folder, seen));
  return localController::SetDest(folder, force);
}

base::Result<ctlProfile> proofController::createWithProof(std::string_view name,
                                                          std::string_view folder,
                                                          std::string_view proof) const {
  QB_ASSIGN_OR_RETURN(provenFolder seen, proven(folder, proof));
  std::string account;
  // The account's name is looked up before the recheck; a failed lookup leaves it empty rather
  // than failing the creation.
  if (auto n = lookupName(callerSID)) account = std::move(*n);
  QB_RETURN_IF_ERROR(sameFolder(folder, seen));
  return createProfile(name, folder, callerSID, account);
}

// Creation without a proof always fails here; dispatchUser sends every proofController through
// createWithProof instead.
base::Result<ctlProfile> proofController::CreateProfile(std::string_view, std::string_view) const {
  return base::Fail(i18n::New("preuve d'écriture absente"));
}

base::Result<std::vector<ctlProfile>> proofController::Profiles() const {
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  std::vector<ctlProfile> out;
  // Only profiles owned by the caller's account are listed, as id, name and destination folder.
  for (const config::Profile& pr : cfg.OwnedBy(callerSID)) {
    out.push_back({pr.id, pr.name, pr.dest_dir});
  }
  return out;
}

base::Result<ctlStatus> proofController::Status() const {
  // With a profile this is the ordinary status; without one, it is a status built from the
  // configuration alone, marked Running and NoProfile.
  if (!none) return localController::Status();
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  ctlStatus s;
  s.Running = true;
  s.NoProfile = true;
  s.Name = cfg.AgentName();
  s.AgentID = cfg.agent_id;
  s.Version = std::string(version::Commit());
  s.Serial = std::string(version::Serial());
  return s;
}

ctlBackup proofController::ExportKey(std::string_view passphrase) const {
  auto cfg = loadConfig(p);
  if (!cfg) return {"", cfg.error()};
  // Only the account recorded as target user, compared ignoring case, may export; any other
  // account gets an error in the ctlBackup with an empty file.
  if (!base::EqualFold(cfg->target_user_sid, callerSID)) {
    return {"", i18n::New("la clé de secours se télécharge depuis le compte du profil principal "
                          "(ou par un administrateur)")};
  }
  return localController::ExportKey(passphrase);
}

controllerPtr proofController::WithProfile(std::string_view id) const {
  // A copy that starts with no profile and takes id only if the caller owns a profile with it. An
  // unknown id, one owned by another account, or an unloadable configuration leaves it in the
  // no-profile state.
  auto c = std::make_shared<proofController>(*this);
  c->none = true;
  c->profile.clear();
  if (auto cfg = loadConfig(p)) {
    for (const config::Profile& pr : cfg->OwnedBy(callerSID)) {
      if (pr.id == id) {
        c->profile = pr.id;
        c->none = false;
        break;
      }
    }
  }
  return c;
}

// ---- server --------------------------------------------------------------------------

base::Result<std::string> pipeCallerSID(adminConn& conn) {
  // The caller's SID as the connection reports it; every per-caller restriction in this file is
  // based on this value.
  return conn.CallerSID();
}

// Builds a fresh proofController per request from the configuration as it stands now. A requested
// profile must be one the caller owns, otherwise the answer is ErrProfileOfOther. With none
// requested, the first owned profile is used, and owning none puts the controller in the
// no-profile state.
base::Result<controllerPtr> userService::resolve(adminConn& conn, const userRequest& req) const {
  auto sid = pipeCallerSID(conn);
  if (!sid) return base::Fail(i18n::Errorf("compte inconnu : %w", sid.error()));
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  auto c = std::make_shared<proofController>();
  c->p = p;
  c->inService = true;
  c->restart = restart;
  c->callerSID = *sid;
  c->names = names;
  const std::vector<config::Profile> own = cfg.OwnedBy(*sid);
  if (!req.Profile.empty()) {
    auto it = std::find_if(own.begin(), own.end(),
                           [&](const config::Profile& pr) { return pr.id == req.Profile; });
    if (it == own.end()) return base::Fail(ErrProfileOfOther());
    c->profile = it->id;
  } else if (!own.empty()) {
    c->profile = own.front().id;
  } else {
    c->none = true;
  }
  return controllerPtr(c);
}

base::Result<void> dispatchUser(const controller& c, const userRequest& req, userResponse& resp) {
  // The proof-based paths apply only to a proofController; any other controller is served through
  // its plain methods.
  const auto* pc = dynamic_cast<const proofController*>(&c);
  const std::string& op = req.Op;
  // Without a profile, only the operations that can lead to one are allowed; devices, for example,
  // then fails with ErrNoProfileYet.
  if (pc && pc->none && op != "status" && op != "profiles" && op != "create_profile" &&
      op != "proof") {
    return base::Fail(ErrNoProfileYet());
  }
  // Stores the count even when the operation reports an error, so a partial count still reaches
  // the caller.
  auto countOf = [&](const ctlCount& n) -> base::Result<void> {
    resp.Count = n.Count;
    if (n.Err) return base::Fail(n.Err);
    return {};
  };
  if (op == "status") {
    auto s = c.Status();
    resp.Status = s ? std::move(*s) : ctlStatus{};
    if (!s) return base::Fail(s.error());
    return {};
  }
  if (op == "profiles") {
    QB_ASSIGN_OR_RETURN(resp.List, c.Profiles());
    return {};
  }
  if (op == "proof") {
    // The name of the file that will prove the caller can write in the folder.
    if (!pc || req.Path.empty()) return base::Fail(i18n::Errorf("opération inconnue %q", op));
    resp.Proof = pc->issueProof(req.Path);
    return {};
  }
  if (op == "create_profile") {
    auto made = pc ? pc->createWithProof(req.Name, req.Path, req.Proof)
                   : c.CreateProfile(req.Name, req.Path);
    resp.Profile = made ? std::move(*made) : ctlProfile{};
    if (!made) return base::Fail(made.error());
    return {};
  }
  if (op == "move") {
    return pc ? pc->moveWithProof(req.Path, req.Proof, req.Force) : c.MoveTo(req.Path, req.Force);
  }
  if (op == "set_dest") {
    return pc ? pc->setDestWithProof(req.Path, req.Proof, req.Force)
              : c.SetDest(req.Path, req.Force);
  }
  if (op == "pair") {
    auto pairing = c.Pair();
    resp.Pairing = pairing ? std::move(*pairing) : ctlPairing{};
    if (!pairing) return base::Fail(pairing.error());
    return {};
  }
  if (op == "devices") {
    QB_ASSIGN_OR_RETURN(resp.Devices, c.Devices());
    return {};
  }
  if (op == "revoke") return c.Revoke(req.ID);
  if (op == "can_view") return c.SetCanView(req.ID, req.Force);
  if (op == "rename_device") return c.RenameDevice(req.ID, req.Name);
  if (op == "resend") return countOf(c.Resend(req.ID));
  if (op == "trash") {
    QB_ASSIGN_OR_RETURN(resp.Trash, c.Trash());
    return {};
  }
  if (op == "trash_restore") return countOf(c.TrashRestore(req.ID));
  if (op == "trash_confirm") return countOf(c.TrashConfirm(req.Force));
  if (op == "export") {
    ctlBackup b = c.ExportKey(req.Passphrase);
    resp.Backup = std::move(b.File);
    if (b.Err) return base::Fail(b.Err);
    return {};
  }
  if (op == "language") {
    resp.Language = c.Language();
    return {};
  }
  if (op == "set_language") return c.SetLanguage(req.Name);
  if (op == "set_console") return c.SetConsolePassword(req.Passphrase);
  if (op == "relay_activate") return c.RelayActivate(req.Name, req.Passphrase);
  if (op == "relay_disconnect") return c.RelayDisconnect();
  if (op == "relay_check") return c.RelayCheck();
  if (op == "move_ack") return c.MoveAck();
  if (op == "move_retry") return c.MoveRetry();
  return base::Fail(i18n::Errorf("opération inconnue %q", op));
}

void handleUser(adminConn& conn, const userResolver& resolve, const logging::Logger& log,
                base::Duration deadline) {
  // The deadline is one absolute time set at the start, so it bounds reading, handling and writing
  // together.
  conn.SetDeadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  auto text = readChannelMessage(conn, kUserMaxMessage);
  // An unreadable or malformed request gets no reply at all, and the connection is simply left.
  if (!text) return;
  auto req = decodeUserRequest(*text);
  if (!req) return;

  userResponse resp;
  base::Error failure;
  // A failed resolve skips dispatch, so an unknown caller, or a request for another account's
  // profile, reaches no operation.
  if (auto c = resolve(conn, *req); !c) {
    failure = c.error();
  } else if (auto done = dispatchUser(**c, *req, resp); !done) {
    failure = done.error();
  }
  if (failure) {
    resp.Error = failure.text();
    // The code lets the client rebuild ErrDestinationInUse, which plain error text alone would
    // lose.
    if (base::Is(failure, ingest::ErrDestinationInUse())) resp.Code = "other_agent";
  }
  // Status, profiles and proof are not logged; every other operation is logged with its profile
  // and any error text.
  if (req->Op != "status" && req->Op != "profiles" && req->Op != "proof") {
    log.Info("réglage depuis l'icône",
             {{"opération", req->Op}, {"profil", req->Profile}, {"erreur", resp.Error}});
  }
  std::string out = encodeUserResponse(resp);
  // For example, a devices list that serializes past kUserMaxMessage is replaced by a small
  // response carrying only an error with the size.
  if (out.size() > kUserMaxMessage) {
    // The caller would refuse it: say so rather than leave it with a cut answer.
    userResponse big;
    big.Error =
        i18n::Errorf("réponse trop grande (%d octets)", static_cast<int64_t>(out.size())).text();
    out = encodeUserResponse(big);
  }
  (void)conn.Write(out);
}

base::Result<void> serveUserOn(const base::Context& ctx, adminTransport& transport,
                               const platform::Paths& p, const logging::Logger& log,
                               restartCallback restart, base::Duration deadline) {
  // Held through a shared pointer that the resolver captures, so every connection resolves against
  // the same service object.
  auto service = std::make_shared<userService>();
  service->p = p;
  service->restart = std::move(restart);
  const userResolver resolve = [service](adminConn& conn, const userRequest& req) {
    return service->resolve(conn, req);
  };
  return serveConnections(ctx, transport,
                          [&](adminConn& c) { handleUser(c, resolve, log, deadline); });
}

base::Result<void> serveUser(const base::Context& ctx, const platform::Paths& p,
                             const logging::Logger& log, const restartCallback& restart) {
  // Serving is skipped, with success, when the paths come from an override directory, when the
  // process is not the system account, or when no system transport exists.
  if (p.override_dir || !runningAsSystem()) return {};
  std::shared_ptr<adminTransport> transport = systemUserTransport();
  if (!transport) return {};
  return serveUserOn(ctx, *transport, p, log, restart);
}

// ---- client --------------------------------------------------------------------------

userReply userCallOn(adminTransport& transport, const userRequest& req) {
  // Dials a new connection, sends one request and reads one response; a failure at any step is
  // returned in err.
  userReply out;
  auto conn = transport.Dial(kUserDialTimeout);
  if (!conn) {
    // Turned away by the channel's access list (Windows error 5), or by the socket's.
    const int code = base::ErrnoOf(conn.error());
    // A refusal by the channel's access list maps to ErrNoAccess; any other dial failure, such as
    // no server listening, maps to ErrServiceDown.
    const bool denied =
        code == EACCES || code == EPERM || platform::WinErrorCode(conn.error()) == kWinAccessDenied;
    out.err = denied ? ErrNoAccess() : ErrServiceDown();
    return out;
  }
  (*conn)->SetDeadline(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kUserDeadline));
  if (auto w = (*conn)->Write(encodeUserRequest(req)); !w) {
    out.err = w.error();
    return out;
  }
  auto text = readChannelMessage(**conn, kUserMaxMessage);
  if (!text) {
    out.err = text.error();
    return out;
  }
  auto resp = decodeUserResponse(*text);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  out.resp = std::move(*resp);
  // The other_agent code becomes an error wrapping ErrDestinationInUse so base::Is matches it on
  // this side; any other error text becomes a plain error.
  if (out.resp.Code == "other_agent") {
    out.err = base::Errorf("%w (%s)", ingest::ErrDestinationInUse(), out.resp.Error);
  } else if (!out.resp.Error.empty()) {
    out.err = base::New(out.resp.Error);
  }
  return out;
}

namespace {

base::Result<void> errOnly(const userReply& r) {
  if (r.err) return base::Fail(r.err);
  return {};
}

ctlCount countOf(const userReply& r) {
  return {r.resp.Count, r.err};
}

}  // namespace

userReply pipeController::call(userRequest req) const {
  // create_profile makes a new profile, so this controller's profile id is not attached to it;
  // every other request names it.
  if (req.Op != "create_profile") req.Profile = profile;
  if (!transport) return {{}, ErrServiceDown()};
  return userCallOn(*transport, req);
}

// First it asks the service for a name bound to this folder and creates that file with this
// process's account. It then sends the real request carrying the name and removes the file
// whatever the answer. The file must exist while the service checks it, so removal waits for the
// reply.
userReply pipeController::callWithProof(userRequest req, std::string_view folder) const {
  userRequest ask{.Op = "proof", .Path = std::string(folder)};
  if (req.Op != "create_profile") ask.Profile = profile;
  userReply issued = transport ? userCallOn(*transport, ask) : userReply{{}, ErrServiceDown()};
  if (issued.err) return {{}, issued.err};
  const std::string name = issued.resp.Proof;
  // The name is checked before it is joined to the folder, so a reply cannot make the file land
  // outside it.
  if (name.empty() || name.find('/') != std::string::npos || !name.starts_with(kProofPrefix)) {
    return {{}, errBadProof()};
  }
  // Made with this process's own account, so the file's owner is that account.
  const std::string path = base::JoinPath(folder, name);
  // O_EXCL fails on any existing entry and O_NOFOLLOW on a link, so the proof is a new file
  // created by this call.
  auto f = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!f) {
    return {{},
            i18n::Errorf("impossible d'écrire dans %s avec votre compte : %w", folder, f.error())};
  }
  // A failed close removes the file, so no proof file is left behind.
  if (auto closed = f->Close(); !closed) {
    (void)base::Remove(path);
    return {
        {},
        i18n::Errorf("impossible d'écrire dans %s avec votre compte : %w", folder, closed.error())};
  }
  req.Proof = name;
  userReply r = call(std::move(req));
  (void)base::Remove(path);
  return r;
}

base::Result<ctlProfile> pipeController::CreateProfile(std::string_view name,
                                                       std::string_view folder) const {
  userReply r = callWithProof(
      {.Op = "create_profile", .Path = std::string(folder), .Name = std::string(name)}, folder);
  if (r.err) return base::Fail(r.err);
  return r.resp.Profile.value_or(ctlProfile{});
}

base::Result<std::vector<lan::Device>> pipeController::Devices() const {
  userReply r = call({.Op = "devices"});
  if (r.err) return base::Fail(r.err);
  return std::move(r.resp.Devices);
}

ctlBackup pipeController::ExportKey(std::string_view passphrase) const {
  userReply r = call({.Op = "export", .Passphrase = std::string(passphrase)});
  return {std::move(r.resp.Backup), r.err};
}

std::string pipeController::Language() const {
  userReply r = call({.Op = "language"});
  return r.err ? std::string() : r.resp.Language;
}

base::Result<void> pipeController::MoveAck() const {
  return errOnly(call({.Op = "move_ack"}));
}

base::Result<void> pipeController::MoveRetry() const {
  return errOnly(call({.Op = "move_retry"}));
}

base::Result<void> pipeController::MoveTo(std::string_view folder, bool deleteOld) const {
  // The folder is created first, with this user's account and mode 0750, so the proof file has
  // somewhere to go.
  if (auto made = base::MkdirAll(folder, 0750); !made) {
    return base::Fail(
        i18n::Errorf("impossible de créer %s avec votre compte : %w", folder, made.error()));
  }
  return errOnly(
      callWithProof({.Op = "move", .Path = std::string(folder), .Force = deleteOld}, folder));
}

base::Result<ctlPairing> pipeController::Pair() const {
  userReply r = call({.Op = "pair"});
  if (r.err) return base::Fail(r.err);
  return r.resp.Pairing.value_or(ctlPairing{});
}

base::Result<std::vector<ctlProfile>> pipeController::Profiles() const {
  userReply r = call({.Op = "profiles"});
  if (r.err) return base::Fail(r.err);
  return std::move(r.resp.List);
}

base::Result<void> pipeController::RelayActivate(std::string_view email,
                                                 std::string_view password) const {
  // The e-mail travels in the name field and the password in the passphrase field.
  return errOnly(call(
      {.Op = "relay_activate", .Passphrase = std::string(password), .Name = std::string(email)}));
}

base::Result<void> pipeController::RelayCheck() const {
  return errOnly(call({.Op = "relay_check"}));
}

base::Result<void> pipeController::RelayDisconnect() const {
  return errOnly(call({.Op = "relay_disconnect"}));
}

base::Result<void> pipeController::RenameDevice(std::string_view device,
                                                std::string_view newName) const {
  return errOnly(
      call({.Op = "rename_device", .ID = std::string(device), .Name = std::string(newName)}));
}

ctlCount pipeController::Resend(std::string_view device) const {
  return countOf(call({.Op = "resend", .ID = std::string(device)}));
}

base::Result<void> pipeController::Revoke(std::string_view device) const {
  return errOnly(call({.Op = "revoke", .ID = std::string(device)}));
}

base::Result<void> pipeController::SetCanView(std::string_view device, bool allowed) const {
  return errOnly(call({.Op = "can_view", .Force = allowed, .ID = std::string(device)}));
}

base::Result<void> pipeController::SetConsolePassword(std::string_view password) const {
  return errOnly(call({.Op = "set_console", .Passphrase = std::string(password)}));
}

base::Result<void> pipeController::SetDest(std::string_view folder, bool force) const {
  return errOnly(
      callWithProof({.Op = "set_dest", .Path = std::string(folder), .Force = force}, folder));
}

base::Result<void> pipeController::SetLanguage(std::string_view code) const {
  return errOnly(call({.Op = "set_language", .Name = std::string(code)}));
}

base::Result<ctlStatus> pipeController::Status() const {
  userReply r = call({.Op = "status"});
  if (r.err) {
    // A service that does not answer is not an error here, and an empty status is returned; other
    // failures are passed on as errors.
    if (base::Is(r.err, ErrServiceDown())) return ctlStatus{};
    return base::Fail(r.err);
  }
  return r.resp.Status.value_or(ctlStatus{});
}

base::Result<std::vector<ingest::TrashEntry>> pipeController::Trash() const {
  userReply r = call({.Op = "trash"});
  if (r.err) return base::Fail(r.err);
  return std::move(r.resp.Trash);
}

ctlCount pipeController::TrashConfirm(bool confirm) const {
  return countOf(call({.Op = "trash_confirm", .Force = confirm}));
}

ctlCount pipeController::TrashRestore(std::string_view id) const {
  return countOf(call({.Op = "trash_restore", .ID = std::string(id)}));
}

controllerPtr pipeController::WithProfile(std::string_view id) const {
  // Nothing is checked here; the service's resolve refuses an id the caller does not own.
  return std::make_shared<pipeController>(transport, std::string(id));
}

}  // namespace agent
