// Key backup: the recovery-key file's extra record, the two routes to the key store,
// the passphrase input and the export-key and import-key commands.
#include "agent/keybackup.h"

#include <cerrno>
#include <optional>

#include "agent/adminchan.h"
#include "agent/cmdutil.h"
#include "agent/host/rights.h"
#include "agent/ttyinput.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "config/keys.h"
#include "config/lock.h"
#include "crypto/backup.h"
#include "crypto/errors.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "lan/devices.h"
#include "protocol/ids.h"

namespace agent {

const base::Error& ErrOtherAgentBackup() {
  static const base::Error e = i18n::New(
      "cette sauvegarde est celle d'un autre agent, et des appareils sont appairés avec l'agent "
      "actuel : relancer avec --force pour le remplacer (ces appareils devront être réappairés)");
  return e;
}

namespace {

std::string devicesPath(const platform::Paths& p) {
  return base::JoinPath(p.state, "devices.db");
}

// The additional profiles as "agent.json" writes them.
base::Json profilesJSON(const config::Config& cfg) {
  config::Config only;
  only.profiles = cfg.profiles;
  auto j = base::ParseJSON(config::Encode(only));
  if (!j || !j->contains("profiles")) return base::Json::array();
  return (*j)["profiles"];
}

base::Result<std::vector<config::Profile>> profilesFromJSON(const base::Json& list) {
  base::Json wrap = base::Json::object();
  wrap["agent_id"] = "";
  wrap["profiles"] = list;
  QB_ASSIGN_OR_RETURN(config::Config c, config::Decode(base::DumpJSON(wrap)));
  return std::move(c.profiles);
}

}  // namespace

bool keysInProcess(const platform::Paths& p) {
#if defined(_WIN32)
  return p.override_dir || runningAsSystem();
#else
  (void)p;
  return true;
#endif
}

std::unique_ptr<keyAccess> keyAccessFor(const platform::Paths& p) {
  if (keysInProcess(p)) {
    return std::make_unique<localKeys>(std::shared_ptr<const secrets::Store>(secrets::Default(p)),
                                       p);
  }
  return std::make_unique<pipeKeys>();
}

base::Result<void> checkPassphrase(std::string_view passphrase) {
  if (base::RuneCount(passphrase) < kMinPassphrase) {
    return base::Fail(
        i18n::Errorf("phrase de passe trop courte (au moins %d caractères)", kMinPassphrase));
  }
  return {};
}

std::string makeBackupExtra(const platform::Paths& p) {
  auto cfg = config::Load(p.config);
  if (!cfg || cfg->profiles.empty()) return {};
  base::Json rec = base::Json::object();
  if (!cfg->main_profile_name.empty()) rec["main_profile_name"] = cfg->main_profile_name;
  rec["profiles"] = profilesJSON(*cfg);
  base::Json devices = base::Json::object();
  if (auto reg = lan::OpenDevices(devicesPath(p))) {
    if (auto list = reg->List()) {
      for (const lan::Device& d : *list) {
        if (!d.Revoked && d.ProfileID != lan::kUnassignedProfile) devices[d.ID] = d.ProfileID;
      }
    }
    (void)reg->Close();
  }
  if (!devices.empty()) rec["devices"] = std::move(devices);
  return base::DumpJSON(rec);
}

base::Result<int> applyBackupExtra(config::Config& cfg, std::string_view extra) {
  if (extra.empty()) return 0;
  QB_ASSIGN_OR_RETURN(base::Json rec, base::ParseJSON(extra));
  if (!rec.is_object()) return base::Fail(base::New("json: cannot unmarshal extra: not an object"));
  base::JsonFields f(rec);
  std::string mainName;
  QB_RETURN_IF_ERROR(f.Str("main_profile_name", mainName));
  std::vector<config::Profile> profiles;
  if (const base::Json* list = f.Get("profiles")) {
    QB_ASSIGN_OR_RETURN(profiles, profilesFromJSON(*list));
  }
  std::map<std::string, std::string> devices;
  if (const base::Json* m = f.Get("devices")) {
    if (!m->is_object())
      return base::Fail(base::New("json: cannot unmarshal devices: not an object"));
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string())
        return base::Fail(base::New("json: cannot unmarshal devices: not a string"));
      devices[it.key()] = it->get<std::string>();
    }
  }
  // A profile "agent.json" would refuse to load must not get there: the agent would no
  // longer start.
  for (const config::Profile& pr : profiles) {
    if (!protocol::IsValidUUID(pr.id) || pr.id == cfg.agent_id) {
      return base::Fail(i18n::Errorf("identifiant de profil invalide %q", pr.id));
    }
  }

  if (!mainName.empty() && cfg.main_profile_name.empty()) cfg.main_profile_name = mainName;
  int added = 0;
  for (const config::Profile& pr : profiles) {
    if (cfg.Profile(pr.id)) continue;
    cfg.profiles.push_back(pr);
    ++added;
  }
  cfg.restored_devices = std::move(devices);
  return added;
}

bool hasActiveDevices(const platform::Paths& p) {
  const std::string path = devicesPath(p);
  if (!base::Stat(path)) return false;
  auto reg = lan::OpenDevices(path);
  if (!reg) return true;
  bool active = true;
  if (auto list = reg->List()) {
    active = false;
    for (const lan::Device& d : *list)
      active = active || !d.Revoked;
  }
  (void)reg->Close();
  return active;
}

// ---- the key store of this process -------------------------------------------------

base::Result<std::string> localKeys::Export(std::string_view passphrase) const {
  auto keys = config::LoadKeys(*store_);
  if (!keys) {
    if (base::Is(keys.error(), secrets::ErrNoStoredKey())) {
      return base::Fail(i18n::Errorf(
          "aucune clé à exporter : l'agent n'a jamais démarré (« %s install » ou « %s run »)",
          kProgram, kProgram));
    }
    return base::Fail(keys.error());
  }
  const std::string extra = makeBackupExtra(p_);
  base::StringWriter buf;
  QB_RETURN_IF_ERROR(crypto::ExportKeysExtra(buf, **keys, passphrase, extra));
  return buf.str();
}

base::Result<importResult> localKeys::Import(std::string_view backup, std::string_view passphrase,
                                             std::string_view currentID, bool allowReplace) const {
  base::StringReader src{std::string(backup)};
  QB_ASSIGN_OR_RETURN(crypto::ImportedKeys got, crypto::ImportKeysExtra(src, passphrase));
  if (got.keys->AgentID() != currentID && !allowReplace) {
    return base::Fail(ErrOtherAgentBackup());
  }
  QB_RETURN_IF_ERROR(config::SaveKeys(*store_, *got.keys));
  return importResult{got.keys->AgentID(), got.keys->Recipient(), got.keys->SPKISHA256(),
                      std::move(got.extra)};
}

// ---- the service's key store ---------------------------------------------------------

base::Result<std::string> pipeKeys::Export(std::string_view passphrase) const {
  adminRequest req;
  req.Op = "export";
  req.Passphrase = std::string(passphrase);
  QB_ASSIGN_OR_RETURN(adminResponse resp, adminCall(req));
  return std::move(resp.Backup);
}

base::Result<importResult> pipeKeys::Import(std::string_view backup, std::string_view passphrase,
                                            std::string_view currentID, bool allowReplace) const {
  adminRequest req;
  req.Op = "import";
  req.Passphrase = std::string(passphrase);
  req.Backup = std::string(backup);
  req.CurrentID = std::string(currentID);
  req.AllowReplace = allowReplace;
  QB_ASSIGN_OR_RETURN(adminResponse resp, adminCall(req));
  if (!resp.Imported) return base::Fail(i18n::New("réponse du service incomplète"));
  return std::move(*resp.Imported);
}

// ---- passphrase input ------------------------------------------------------------

namespace {

// One line of fd; eof is set when the input ended before any character.
base::Result<std::string> readLine(int fd, bool& eof) {
  auto line = readLineFrom(fd);
  if (!line) return base::Fail(base::PathError("read", "stdin", base::ErrnoOf(line.error())));
  eof = !line->any;
  return line->text;
}

base::Result<std::string> typed(int fd, base::Writer& prompts, std::string_view prompt) {
  // Echo goes off before the prompt shows: switching it off flushes what was typed
  // so far, and what the user types once prompted must not be lost.
  auto line = readHiddenLineFrom(fd, prompts, prompt);
  if (!line) return base::Fail(base::PathError("read", "stdin", base::ErrnoOf(line.error())));
  if (!line->any) return base::Fail(base::PathError("read", "stdin", EIO));
  return line->text;
}

}  // namespace

base::Result<std::string> readPassphrase(std::string_view file, base::Writer& prompts, bool confirm,
                                         int stdinFd) {
  if (!file.empty()) {
    QB_ASSIGN_OR_RETURN(std::string text, base::ReadFile(file, 1 << 20));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
      text.pop_back();
    return text;
  }
  if (!isTerminal(stdinFd)) {
    bool eof = false;
    QB_ASSIGN_OR_RETURN(std::string line, readLine(stdinFd, eof));
    if (eof) {
      return base::Fail(
          i18n::New("phrase de passe attendue sur l'entrée standard (ou --passphrase-file)"));
    }
    return line;
  }
  QB_ASSIGN_OR_RETURN(std::string first, typed(stdinFd, prompts, i18n::D("Phrase de passe : ")));
  if (confirm) {
    QB_ASSIGN_OR_RETURN(std::string again, typed(stdinFd, prompts, i18n::D("Encore une fois : ")));
    if (again != first) return base::Fail(i18n::New("les deux saisies diffèrent"));
  }
  return first;
}

base::Result<std::string> readPassphrase(std::string_view file, base::Writer& prompts,
                                         bool confirm) {
  return readPassphrase(file, prompts, confirm, 0);
}

// ---- export-key ----------------------------------------------------------------------

namespace {

// Writes the recovery-key file owner-only from its first byte. Without force the file
// must not exist (exclusive creation); with force it is replaced through a new
// owner-only sibling renamed over it, so an existing file's wider mode never applies
// to the key and the old file stays whole until the new one is complete.
base::Result<void> writeBackupFile(const std::string& path, std::string_view data, bool force) {
  if (force) return base::WriteFileAtomic(path, data, {.mode = 0600, .sync = true});
  QB_ASSIGN_OR_RETURN(base::Fd fd,
                      base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  QB_RETURN_IF_ERROR(base::WriteAll(fd.get(), data, path));
  QB_RETURN_IF_ERROR(base::Fsync(fd.get(), path));
  return fd.Close();
}

}  // namespace

int cmdExportKey(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "export-key";
  cmdFlags f =
      flagSet(kCmd, err, "export-key [--state-dir DIR] [--force] [--passphrase-file F] <fichier>");
  bool* force =
      f.set->Bool("force", false, std::string(i18n::D("remplacer le fichier s'il existe")));
  std::string* passFile = f.set->String(
      "passphrase-file", "",
      std::string(i18n::D("lire la phrase de passe dans ce fichier (sinon : saisie)")));
  if (!parse(*f.set, args, 1)) return 2;
  const std::string file = f.set->Args().front();

  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  if (auto cfg = loadConfig(*p); !cfg) return fail(err, kCmd, cfg.error());

  if (base::Stat(file) && !*force) {
    return fail(err, kCmd, i18n::Errorf("%s existe déjà (--force pour le remplacer)", file));
  }
  if (passFile->empty()) {
    (void)err.Write(i18n::D(
        "Choisir une phrase de passe d'au moins %d caractères. Sans elle, la sauvegarde est "
        "inutilisable :\nla noter en lieu sûr.\n",
        kMinPassphrase));
  }
  auto pass = readPassphrase(*passFile, err, true);
  if (!pass) return fail(err, kCmd, pass.error());
  if (auto ok = checkPassphrase(*pass); !ok) return fail(err, kCmd, ok.error());

  auto backup = keyAccessFor(*p)->Export(*pass);
  if (!backup) return fail(err, kCmd, backup.error());
  if (auto written = writeBackupFile(file, *backup, *force); !written) {
    return fail(err, kCmd, written.error());
  }

  // Loaded again under the change lock: the passphrase may have taken minutes, and a
  // change made meanwhile (a profile added in the tray) must not be saved over.
  auto recorded = config::Change(p->config, [](config::Config& cfg) -> base::Result<bool> {
    cfg.key_exported_at = base::Time::Now();
    cfg.backup_stale = false;
    return true;
  });
  if (!recorded) return fail(err, kCmd, recorded.error());

  std::string abs = file;
  if (auto a = base::AbsPath(file)) abs = *a;
  (void)out.Write(i18n::D(
      "Clé de secours exportée dans %s.\nLa garder hors de cet ordinateur (clé USB, gestionnaire "
      "de mots de passe…), avec sa phrase de passe à part.\n",
      abs));
  return 0;
}

// ---- import-key ----------------------------------------------------------------------

namespace {

// The key store as it was before a restore, to put back when the configuration that
// goes with the restored keys cannot be saved.
struct keysBefore {
  const secrets::Store* store = nullptr;  // null: no way back (the service holds them)
  bool had = false;
  std::string data;
};

keysBefore snapshotKeys(const keyAccess& access) {
  keysBefore k;
  const auto* local = dynamic_cast<const localKeys*>(&access);
  if (!local) return k;
  auto data = local->store().Load();
  if (data) {
    k.store = &local->store();
    k.had = true;
    k.data = std::move(*data);
  } else if (base::Is(data.error(), secrets::ErrNoStoredKey())) {
    k.store = &local->store();
  }
  return k;
}

base::Result<void> putBack(const keysBefore& k) {
  if (!k.store) return base::Fail(i18n::New("clés restaurées laissées en place (service)"));
  return k.had ? k.store->Save(k.data) : k.store->Delete();
}

}  // namespace

int cmdImportKey(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "import-key";
  cmdFlags f =
      flagSet(kCmd, err, "import-key [--state-dir DIR] [--force] [--passphrase-file F] <fichier>");
  bool* force = f.set->Bool(
      "force", false,
      std::string(i18n::D("remplacer l'agent actuel même si des appareils y sont appairés")));
  std::string* passFile = f.set->String(
      "passphrase-file", "",
      std::string(i18n::D("lire la phrase de passe dans ce fichier (sinon : saisie)")));
  if (!parse(*f.set, args, 1)) return 2;
  const std::string file = f.set->Args().front();

  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  // A file far larger than any recovery key is refused by the reader as invalid; more
  // than this is not even read.
  auto backup = base::ReadFile(file, 16 * crypto::kMaxBackupFile);
  if (!backup) {
    if (base::Is(backup.error(), base::ErrTooLarge())) {
      return fail(err, kCmd, i18n::Errorf("%s n'est pas une clé de secours Fernhollow", file));
    }
    return fail(err, kCmd, backup.error());
  }
  if (auto made = p->MkdirAll(); !made) return fail(err, kCmd, made.error());
  // Asked before the change lock is taken: the tray, the console and the agent's own
  // start must not wait for someone at the keyboard.
  auto pass = readPassphrase(*passFile, err, false);
  if (!pass) return fail(err, kCmd, pass.error());

  // Held from the load to the save, so that no other change of "agent.json" comes in
  // between and is lost.
  std::optional<config::ChangeLock> held;
  if (auto locked = config::LockChanges(p->config); !locked) {
    return fail(err, kCmd, locked.error());
  } else {
    held.emplace(std::move(*locked));
  }
  auto cfg = config::LoadOrCreate(p->config);
  if (!cfg) return fail(err, kCmd, cfg.error());

  const bool allowReplace = *force || !hasActiveDevices(*p);

  std::unique_ptr<keyAccess> access = keyAccessFor(*p);
  const keysBefore before = snapshotKeys(*access);
  auto res = access->Import(*backup, *pass, cfg->agent_id, allowReplace);
  if (!res) {
    if (base::Is(res.error(), crypto::ErrWrongPassphrase())) {
      return fail(err, kCmd, i18n::New("phrase de passe incorrecte"));
    }
    if (base::Is(res.error(), crypto::ErrBadBackup())) {
      return fail(err, kCmd, i18n::Errorf("%s n'est pas une clé de secours Fernhollow", file));
    }
    return fail(err, kCmd, res.error());
  }

  // What to say once the configuration that goes with the keys is saved.
  std::string said, warned;
  config::Config next = *cfg;
  const std::string previousID = next.agent_id;
  next.agent_id = res->AgentID;
  next.public_keys = config::PublicKeys{res->AgeRecipient, res->SPKISHA256};
  next.key_exported_at = base::Time::Now();
  if (auto added = applyBackupExtra(next, res->Extra); !added) {
    warned += i18n::D("Avertissement : profils de la sauvegarde illisibles : %v\n", added.error());
  } else if (*added > 0) {
    said += i18n::D("%d profil(s) restauré(s) avec leurs appareils.\n", *added);
  }
  bool markerMoved = false;
  if (!next.dest_dir.empty() && previousID != next.agent_id) {
    auto moved = ingest::RewriteMarker(next.dest_dir, previousID, next.agent_id);
    if (!moved) {
      warned += i18n::D("Avertissement : marqueur de %s non mis à jour : %v\n", next.dest_dir,
                        moved.error());
    } else if (*moved) {
      markerMoved = true;
      said += i18n::D("Destination %s reprise par l'agent restauré.\n", next.dest_dir);
    }
  }

  if (auto saved = config::Save(p->config, next); !saved) {
    // Keys and configuration must name the same agent, else it no longer starts or
    // serves the wrong identity: put the previous keys and marker back.
    if (markerMoved) (void)ingest::RewriteMarker(next.dest_dir, next.agent_id, previousID);
    if (auto back = putBack(before); !back) {
      return fail(
          err, kCmd,
          i18n::Errorf("%w (clés précédentes non remises : %v)", saved.error(), back.error()));
    }
    return fail(err, kCmd, saved.error());
  }

  (void)err.Write(warned);
  (void)out.Write(said);
  (void)out.Write(i18n::D(
      "Clé restaurée : agent %s. Les appareils appairés avec cet agent fonctionnent sans nouvel "
      "appairage.\n",
      res->AgentID));
  held.reset();  // the restart must not wait for the lock
  restartIfRunning(out, err);
  return 0;
}

}  // namespace agent
