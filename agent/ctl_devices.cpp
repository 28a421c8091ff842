// Pairing, device and trash operations of the local controller, and what they share
// with the device commands: the pairing itself, the registry and a profile's library.
#include <algorithm>
#include <memory>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/devicecmds.h"
#include "agent/host/rights.h"
#include "agent/qrcode.h"
#include "agent/relayglue.h"
#include "agent/routing.h"
#include "agent/runagent.h"
#include "base/file.h"
#include "base/path.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "ingest/errors.h"
#include "lan/addrs.h"
#include "protocol/pairing.h"

namespace agent {

namespace {

// Whether a device files into the profile (a device without profile is the main one's).
bool ofProfile(const lan::Device& d, const config::Config& cfg, const config::Profile& prof) {
  // A device with an empty ProfileID is compared as if it carried cfg.agent_id, which is the main
  // profile's id.
  return (d.ProfileID.empty() ? cfg.agent_id : d.ProfileID) == prof.id;
}

// The first n code points of s.
std::string firstRunes(std::string_view s, size_t n) {
  // i advances by each decoded rune's byte size, so the cut never splits a multi-byte character.
  // For example, "été" with n = 2 keeps "ét", which is 3 bytes. A string shorter than n comes back
  // whole.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    i += base::DecodeRune(s.substr(i)).size;
  }
  return std::string(s.substr(0, i));
}

// The devices of the profile, and the one active device that key names among them.
base::Result<lan::Device> ownDevice(const localController& c, std::string_view key) {
  // Devices() has already kept only this controller's profile, so the key can only match one of
  // its devices. Revoked devices are skipped, and the key may equal either the ID or the Name.
  QB_ASSIGN_OR_RETURN(std::vector<lan::Device> all, c.Devices());
  std::vector<lan::Device> match;
  for (lan::Device& d : all) {
    if (!d.Revoked && (d.ID == key || d.Name == key)) match.push_back(std::move(d));
  }
  if (match.empty()) return base::Fail(lan::ErrUnknownDevice());
  // Two active devices with the same name give errSeveralDevices with the count, asking for the
  // identifier instead.
  if (match.size() > 1) return base::Fail(errSeveralDevices(match.size(), key));
  return std::move(match.front());
}

}  // namespace

// The error is built once, on the first call, and returned by reference; kProgram fills both
// placeholders.
const base::Error& errKeysNotCreated() {
  static const base::Error e = i18n::Errorf(
      "les clés de l'agent ne sont pas encore créées : lancer « %s install » ou « %s start », "
      "puis réessayer",
      kProgram, kProgram);
  return e;
}

const base::Error& errNoLocalAddress() {
  static const base::Error e =
      i18n::New("aucune adresse sur un réseau local : l'ordinateur est-il connecté ?");
  return e;
}

const base::Error& errNoPhotosFolder() {
  static const base::Error e = i18n::New("pas encore de dossier des photos");
  return e;
}

base::Error errSeveralDevices(size_t n, std::string_view key) {
  return i18n::Errorf("%d appareils s'appellent %q, utiliser l'identifiant", n, key);
}

// A loaded config that already has public keys is returned as is. Any load error other than
// ErrNotConfigured is passed through unchanged. Otherwise the keys must be created here, through
// prepareAgent.
base::Result<config::Config> publicConfig(const platform::Paths& p) {
  auto cfg = config::Load(p.config);
  if (cfg && cfg->public_keys) return cfg;
  if (!cfg && !base::Is(cfg.error(), config::ErrNotConfigured())) return cfg;
  // Never prepared, or prepared without keys: only the service's own account (or a
  // folder of the user's choosing) may create the key set.
  if (!p.override_dir && !runningAsSystem()) return base::Fail(errKeysNotCreated());
  QB_ASSIGN_OR_RETURN(preparedAgent prepared, prepareAgent(p));
  return std::move(prepared.cfg);
}

base::Result<ctlPairing> makePairing(const platform::Paths& p, const config::Config& cfg,
                                     const config::Profile& prof) {
  // This overload delegates with lan::LocalAddrs; the four-argument overload takes the address
  // lister as a parameter, so another lister can be passed.
  return makePairing(p, cfg, prof, lan::LocalAddrs);
}

base::Result<ctlPairing> makePairing(const platform::Paths& p, const config::Config& cfg,
                                     const config::Profile& prof, const localAddrsFunc& addrs) {
  const int64_t port = cfg.ListenPort();
  std::vector<std::string> list;
  // A loopback-only agent offers exactly one address. Otherwise up to kPairingAddrs local
  // addresses are asked for, and the list is cut to that count in case the lister returns more.
  if (loopbackOnly(cfg.listen_host)) {
    // Phones read addresses, not host names: "localhost" is written as the address
    // the agent answers on.
    const std::string host = cfg.listen_host == "localhost" ? "127.0.0.1" : cfg.listen_host;
    list.push_back(listenAddress(host, port));
  } else {
    QB_ASSIGN_OR_RETURN(list, addrs(static_cast<int>(port), kPairingAddrs));
    if (list.size() > static_cast<size_t>(kPairingAddrs)) list.resize(kPairingAddrs);
  }
  // An empty list means no phone could reach the agent, so no pairing code is created.
  if (list.empty()) return base::Fail(errNoLocalAddress());

  QB_ASSIGN_OR_RETURN(lan::Devices devices,
                      lan::OpenDevices(base::JoinPath(p.state, lan::kDevicesFileName)));
  // The main profile is passed as the empty string, which matches ofProfile's rule that an empty
  // ProfileID belongs to the main profile.
  QB_ASSIGN_OR_RETURN(lan::PairCode code,
                      devices.NewPairCodeFor(cfg.IsMain(prof.id) ? "" : prof.id));

  protocol::Pairing pl;
  pl.v = 1;
  pl.agent_id = cfg.agent_id;
  // The agent name is cut to kPairingNameMax code points, not bytes, before it goes into the
  // payload.
  pl.name = firstRunes(cfg.AgentName(), kPairingNameMax);
  pl.addrs = std::move(list);
  // Without public keys, spki_sha256 and agent_pubkeys stay at their defaults.
  if (cfg.public_keys) {
    pl.spki_sha256 = cfg.public_keys->spki_sha256;
    pl.agent_pubkeys = {cfg.public_keys->age_recipient};
  }
  pl.pair_code = code.code;
  // The encoded text becomes the QR symbol, which is rendered to PNG. The text, the PNG and the
  // code's expiry are all returned to the caller.
  QB_ASSIGN_OR_RETURN(std::string text, pl.Encode());
  QB_ASSIGN_OR_RETURN(qrSymbol sym, qrEncode(text));
  QB_ASSIGN_OR_RETURN(std::string png, qrPNG(sym));
  return ctlPairing{std::move(text), std::move(png), code.expires};
}

base::Result<lan::Devices> openDevices(const platform::Paths& p) {
  const std::string path = base::JoinPath(p.state, lan::kDevicesFileName);
  // When the registry file does not exist yet, loadConfig runs first and any error it gives
  // aborts; only then is the path opened.
  if (!base::Exists(path)) QB_RETURN_IF_ERROR(loadConfig(p));
  return lan::OpenDevices(path);
}

base::Result<ingest::Library> openLibrary(const platform::Paths& p, const config::Config& cfg,
                                          const config::Profile& prof) {
  // Without a destination folder there is no library to open, so errNoPhotosFolder is returned
  // before any folder is created.
  if (prof.dest_dir.empty()) return base::Fail(errNoPhotosFolder());
  const std::string db = itemsDBPath(p, prof.id, cfg);
  // A profile the running agent has not opened yet has no database folder.
  QB_RETURN_IF_ERROR(base::MkdirAll(base::DirName(db), 0700));
  // The destination pairs the profile's folder with its id and is shared with the opened library.
  auto dest =
      std::make_shared<const ingest::Destination>(ingest::Destination{prof.dest_dir, prof.id});
  return ingest::OpenLibrary(db, std::move(dest));
}

// ---- the controller's operations ---------------------------------------------

base::Result<ctlPairing> localController::Pair() const {
  // Going through publicConfig lets the first pairing create the agent's keys, where this process
  // is allowed to.
  QB_ASSIGN_OR_RETURN(config::Config cfg, publicConfig(p));
  QB_ASSIGN_OR_RETURN(config::Profile prof, cfg.Profile(profile));
  return makePairing(p, cfg, prof);
}

base::Result<std::vector<lan::Device>> localController::Devices() const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  QB_ASSIGN_OR_RETURN(lan::Devices reg, openDevices(p));
  // List returns the devices of every profile; only those that ofProfile assigns to this profile
  // are kept.
  QB_ASSIGN_OR_RETURN(std::vector<lan::Device> all, reg.List());
  std::vector<lan::Device> kept;
  for (lan::Device& d : all) {
    if (ofProfile(d, r.cfg, r.prof)) kept.push_back(std::move(d));
  }
  return kept;
}

base::Result<void> localController::SetCanView(std::string_view device, bool allowed) const {
  // ownDevice turns a name or ID into one active device of this profile; the registry call then
  // always uses its ID.
  QB_ASSIGN_OR_RETURN(lan::Device d, ownDevice(*this, device));
  QB_ASSIGN_OR_RETURN(lan::Devices reg, openDevices(p));
  return reg.SetCanView(d.ID, allowed);
}

base::Result<void> localController::RenameDevice(std::string_view device,
                                                 std::string_view newName) const {
  QB_ASSIGN_OR_RETURN(lan::Device d, ownDevice(*this, device));
  QB_ASSIGN_OR_RETURN(lan::Devices reg, openDevices(p));
  QB_ASSIGN_OR_RETURN(lan::RenamePlan plan, reg.PlanRename(d.ID, newName));
  // When the rename leaves the folder name unchanged, only the registry row changes and the
  // library is never opened.
  if (plan.renamed.Folder == plan.current.Folder) return reg.Rename(plan.renamed);

  QB_ASSIGN_OR_RETURN(profResult r, prof());
  QB_ASSIGN_OR_RETURN(ingest::Library lib, openLibrary(p, r.cfg, r.prof));
  // The registry row is the step that can be put back, so it goes first: when the
  // folder cannot move, the row gets its old name and folder again and both still
  // agree.
  QB_RETURN_IF_ERROR(reg.Rename(plan.renamed));
  // The library moves the device's files from the current folder name to the new one.
  auto moved = lib.MoveFolder(d.ID, plan.current.Folder, plan.renamed.Folder);
  if (moved) return {};
  base::Error err = moved.error();
  // A clash with an existing folder is replaced by a message that names the folder, so the user
  // can pick another name.
  if (base::Is(err, ingest::ErrFolderExists())) {
    err = i18n::Errorf(
        "un dossier « %s » existe déjà dans le dossier des photos : choisir un autre nom",
        plan.renamed.Folder);
  }
  // If restoring the old row also fails, both errors are joined. In that case the registry keeps
  // the new name while the folder keeps the old one.
  if (auto undone = reg.Rename(plan.current); !undone) {
    return base::Fail(base::Join({err, undone.error()}));
  }
  return base::Fail(err);
}

base::Result<void> localController::Revoke(std::string_view device) const {
  QB_ASSIGN_OR_RETURN(lan::Device d, ownDevice(*this, device));
  {
    QB_ASSIGN_OR_RETURN(lan::Devices reg, openDevices(p));
    QB_RETURN_IF_ERROR(reg.Revoke(d.ID));
  }
  // The phone is cut off here whatever the relay says; its relay access follows.
  if (auto r = prof()) relayRevokeDevice(p, r->prof.id, d.ID);
  return {};
}

ctlCount localController::Resend(std::string_view device) const {
  std::vector<lan::Device> chosen;
  // An empty device means every non-revoked device of the profile; a named one goes through
  // ownDevice, which only returns active devices.
  if (!device.empty()) {
    auto d = ownDevice(*this, device);
    if (!d) return {0, d.error()};
    chosen.push_back(std::move(*d));
  } else {
    auto all = Devices();
    if (!all) return {0, all.error()};
    for (lan::Device& d : *all) {
      if (!d.Revoked) chosen.push_back(std::move(d));
    }
  }
  auto reg = openDevices(p);
  if (!reg) return {0, reg.error()};
  for (const lan::Device& d : chosen) {
    // Marking stops at the first failure and reports a count of 0, even though earlier devices in
    // the loop are already marked.
    if (auto marked = reg->MarkResend(d.ID); !marked) return {0, marked.error()};
  }
  // The count is the number of devices marked, for example 3 when three active devices were
  // chosen.
  return {static_cast<int64_t>(chosen.size()), nullptr};
}

base::Result<std::vector<ingest::TrashEntry>> localController::Trash() const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  QB_ASSIGN_OR_RETURN(ingest::Library lib, openLibrary(p, r.cfg, r.prof));
  return lib.TrashList();
}

ctlCount localController::TrashRestore(std::string_view id) const {
  auto r = prof();
  if (!r) return {0, r.error()};
  auto lib = openLibrary(p, r->cfg, r->prof);
  if (!lib) return {0, lib.error()};
  // The library's count and error are passed through unchanged.
  ingest::CountResult res = lib->Restore(id);
  return {res.Count, res.Err};
}

ctlCount localController::TrashConfirm(bool confirm) const {
  auto r = prof();
  if (!r) return {0, r.error()};
  auto lib = openLibrary(p, r->cfg, r->prof);
  if (!lib) return {0, lib.error()};
  // The confirm flag goes straight to ConfirmPending, and its count and error are returned as they
  // are.
  ingest::CountResult res = lib->ConfirmPending(confirm);
  return {res.Count, res.Err};
}

}  // namespace agent
