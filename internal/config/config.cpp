/*
 * Implements the agent configuration record: profile lookup and editing, settings derived from it
 * such as ports and the agent name, and the JSON form of the file with its loading and saving. The
 * main profile is never stored as a list entry: Main rebuilds it from top-level fields and
 * UpdateProfile writes those fields back, so lookups and name checks treat it like the stored
 * profiles. Encode leaves out empty and default fields, and Decode reads sections only when they
 * are present. Load adds identifier checks on top of Decode, and LoadOrCreate takes the change
 * lock so that simultaneous first starts create only one identifier.
 */
#include "config/config.h"

#include "config/lock.h"

#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "protocol/ids.h"

namespace config {

// Each sentinel error is built once in a function-local static, so every call returns the same
// object, which LoadOrCreate tests for with base::Is.
const base::Error& ErrNotConfigured() {
  static const base::Error e = i18n::New("config: agent non configuré");
  return e;
}
const base::Error& ErrUnknownProfile() {
  static const base::Error e = i18n::New("config: profil inconnu");
  return e;
}
const base::Error& ErrOtherAgentKeys() {
  static const base::Error e =
      i18n::New("config: les clés enregistrées appartiennent à un autre agent");
  return e;
}

Profile Config::Main() const {
  config::Profile p;
  p.id = agent_id;
  // An empty stored name means the default; UpdateProfile clears it again when given the default,
  // so the default name is never written to the file.
  p.name = main_profile_name.empty() ? std::string(kMainProfileName) : main_profile_name;
  p.dest_dir = dest_dir;
  p.owner_sid = target_user_sid;
  p.owner_name = target_user_name;
  p.language = main_language;
  p.console_hash = main_console_hash;
  return p;
}

std::vector<Profile> Config::AllProfiles() const {
  std::vector<config::Profile> all;
  all.reserve(profiles.size() + 1);
  all.push_back(Main());
  all.insert(all.end(), profiles.begin(), profiles.end());
  return all;
}

bool Config::IsMain(std::string_view id) const {
  // The empty identifier also counts as main, so Profile, UpdateProfile and RemoveProfile given ""
  // all act on the main profile.
  return id.empty() || id == agent_id;
}

// An exact identifier returns as soon as it is seen; otherwise names are compared case-folded
// across all profiles, main included, and only a unique match is returned. For example, with
// profiles named Anna and ANNA, the key anna fails with the several-profiles error and a count of
// 2.
base::Result<Profile> Config::Profile(std::string_view key) const {
  if (IsMain(key)) return Main();
  std::vector<config::Profile> by_name;
  for (auto& p : AllProfiles()) {
    if (p.id == key) return p;
    if (base::EqualFold(p.name, key)) by_name.push_back(std::move(p));
  }
  if (by_name.size() == 1) return by_name.front();
  if (by_name.empty()) return base::Fail(base::Errorf("%w : %q", ErrUnknownProfile(), key));
  return base::Fail(i18n::Errorf("config: %d profils s'appellent %q, utiliser l'identifiant",
                                 by_name.size(), key));
}

base::Result<void> Config::UpdateProfile(const config::Profile& p) {
  if (IsMain(p.id)) {
    dest_dir = p.dest_dir;
    target_user_sid = p.owner_sid;
    target_user_name = p.owner_name;
    main_language = p.language;
    main_console_hash = p.console_hash;
    // The default name is not stored, so the file stays without it.
    main_profile_name = p.name == kMainProfileName ? std::string() : p.name;
    return {};
  }
  // A stored profile is replaced whole, name included; its name is not checked here, since
  // CheckProfileName is the separate check for names.
  for (auto& q : profiles) {
    if (q.id == p.id) {
      q = p;
      return {};
    }
  }
  return base::Fail(base::Errorf("%w : %s", ErrUnknownProfile(), p.id));
}

base::Result<std::string> Config::CheckProfileName(std::string_view name,
                                                  std::string_view except_id) const {
  // The limit counts code points after trimming, so 64 accented letters taking 128 bytes still
  // pass, and surrounding spaces never count.
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || base::RuneCount(trimmed) > kMaxProfileName) {
    return base::Fail(i18n::New("config: nom de profil vide ou trop long (64 caractères au plus)"));
  }
  for (const auto& p : AllProfiles()) {
    // except_id lets a rename keep its own name or change only its letter case; an empty except_id
    // skips no profile.
    if (!except_id.empty() && p.id == except_id) continue;
    if (base::EqualFold(p.name, trimmed)) {
      // The message quotes the existing profile's spelling, not the requested one.
      return base::Fail(i18n::Errorf("config: le profil %q existe déjà", p.name));
    }
  }
  return std::string(trimmed);
}

base::Result<Profile> Config::AddProfile(std::string_view name, std::string_view owner_sid,
                                         std::string_view owner_name) {
  QB_ASSIGN_OR_RETURN(std::string trimmed, CheckProfileName(name, {}));
  config::Profile p;
  // Load later requires this identifier to be a valid UUID that differs from agent_id.
  p.id = protocol::NewUUID();
  p.name = std::move(trimmed);
  p.owner_sid = std::string(owner_sid);
  p.owner_name = std::string(owner_name);
  // The profile is added in memory only; nothing reaches the file until Save.
  profiles.push_back(p);
  return p;
}

base::Result<void> Config::RemoveProfile(std::string_view id) {
  if (IsMain(id))
    return base::Fail(i18n::New("config: le profil principal ne peut pas être retiré"));
  for (auto it = profiles.begin(); it != profiles.end(); ++it) {
    if (it->id == id) {
      profiles.erase(it);
      return {};
    }
  }
  return base::Fail(base::Errorf("%w : %s", ErrUnknownProfile(), id));
}

std::vector<Profile> Config::OwnedBy(std::string_view sid) const {
  std::vector<config::Profile> out;
  // Without this guard, an empty sid would match every profile whose owner is unset, because empty
  // strings compare equal.
  if (sid.empty()) return out;
  for (auto& p : AllProfiles()) {
    if (base::EqualFold(p.owner_sid, sid)) out.push_back(std::move(p));
  }
  return out;
}

std::string Config::AgentName() const {
  if (!name.empty()) return name;
  char host[256] = {0};
  // One byte is held back so the buffer stays terminated if the host name is cut off; an empty
  // host name falls through to the fallback.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return std::string(kFallbackAgentName);
}

int64_t Config::ListenPort() const {
  // Port 0, which means unset, and any value outside 1..65535 both give the default 47820.
  return (port >= 1 && port <= 65535) ? port : kDefaultPort;
}

int64_t Config::ConsolePort() const {
  return ListenPort() + kConsolePortOffset;
}

// ---- the file ------------------------------------------------------------------

namespace {

void PutIf(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

base::Json EncodeProfile(const config::Profile& p) {
  base::Json j = base::Json::object();
  // id and name are always written, even when empty, unlike the optional fields below.
  j["id"] = p.id;
  j["name"] = p.name;
  PutIf(j, "dest_dir", p.dest_dir);
  PutIf(j, "owner_sid", p.owner_sid);
  PutIf(j, "owner_name", p.owner_name);
  PutIf(j, "language", p.language);
  PutIf(j, "console_hash", p.console_hash);
  return j;
}

base::Result<config::Profile> DecodeProfile(const base::Json& j) {
  base::JsonFields f(j);
  // The first field with the wrong type stops decoding and returns that error.
  if (!f.ok()) return base::Fail(base::New("json: cannot unmarshal profile: not an object"));
  config::Profile p;
  QB_RETURN_IF_ERROR(f.Str("id", p.id));
  QB_RETURN_IF_ERROR(f.Str("name", p.name));
  QB_RETURN_IF_ERROR(f.Str("dest_dir", p.dest_dir));
  QB_RETURN_IF_ERROR(f.Str("owner_sid", p.owner_sid));
  QB_RETURN_IF_ERROR(f.Str("owner_name", p.owner_name));
  QB_RETURN_IF_ERROR(f.Str("language", p.language));
  QB_RETURN_IF_ERROR(f.Str("console_hash", p.console_hash));
  return p;
}

}  // namespace

std::string Encode(const Config& c) {
  base::Json j = base::Json::object();
  j["agent_id"] = c.agent_id;
  PutIf(j, "dest_dir", c.dest_dir);
  PutIf(j, "name", c.name);
  // Port 0 is left out because it equals the struct's unset default.
  if (c.port != 0) j["port"] = c.port;
  PutIf(j, "listen_host", c.listen_host);
  if (c.public_keys) {
    // Both public key halves are written together under "public", even if one of them is empty.
    j["public"] = {{"age_recipient", c.public_keys->age_recipient},
                   {"spki_sha256", c.public_keys->spki_sha256}};
  }
  PutIf(j, "target_user_sid", c.target_user_sid);
  PutIf(j, "target_user_name", c.target_user_name);
  PutIf(j, "update_url", c.update_url);
  // The export time is stored as RFC 3339 text with nanoseconds.
  if (c.key_exported_at) j["key_exported_at"] = c.key_exported_at->FormatRFC3339Nano();
  if (c.dsm) {
    base::Json d = base::Json::object();
    d["root"] = c.dsm->root;
    // False flags are left out, so a DSM section with default flags holds only its root.
    if (c.dsm->auto_profiles) d["auto_profiles"] = true;
    if (c.dsm->private_folders) d["private"] = true;
    j["dsm"] = std::move(d);
  }
  PutIf(j, "main_profile_name", c.main_profile_name);
  PutIf(j, "main_language", c.main_language);
  PutIf(j, "main_console_hash", c.main_console_hash);
  if (!c.profiles.empty()) {
    base::Json list = base::Json::array();
    for (const auto& p : c.profiles)
      list.push_back(EncodeProfile(p));
    j["profiles"] = std::move(list);
  }
  if (!c.restored_devices.empty()) {
    base::Json m = base::Json::object();
    for (const auto& [k, v] : c.restored_devices)
      m[k] = v;  // std::map: sorted keys
    j["restored_devices"] = std::move(m);
  }
  if (c.backup_stale) j["backup_stale"] = true;
  return base::DumpJSON(j, 2) + "\n";
}

base::Result<Config> Decode(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  base::JsonFields f(j);
  // A top-level value that is not an object, such as an array or a number, is rejected before any
  // field is read.
  if (!f.ok()) return base::Fail(base::New("json: cannot unmarshal non-object into configuration"));
  Config c;
  QB_RETURN_IF_ERROR(f.Str("agent_id", c.agent_id));
  QB_RETURN_IF_ERROR(f.Str("dest_dir", c.dest_dir));
  QB_RETURN_IF_ERROR(f.Str("name", c.name));
  QB_RETURN_IF_ERROR(f.Int("port", c.port));
  QB_RETURN_IF_ERROR(f.Str("listen_host", c.listen_host));
  // Optional sections are decoded only when present, so an absent "public" or "dsm" leaves the
  // optional empty rather than filled with defaults; a present one that is not an object is an
  // error.
  if (const base::Json* pub = f.Get("public")) {
    base::JsonFields pf(*pub);
    if (!pf.ok()) return base::Fail(base::New("json: cannot unmarshal public: not an object"));
    PublicKeys pk;
    QB_RETURN_IF_ERROR(pf.Str("age_recipient", pk.age_recipient));
    QB_RETURN_IF_ERROR(pf.Str("spki_sha256", pk.spki_sha256));
    c.public_keys = pk;
  }
  QB_RETURN_IF_ERROR(f.Str("target_user_sid", c.target_user_sid));
  QB_RETURN_IF_ERROR(f.Str("target_user_name", c.target_user_name));
  QB_RETURN_IF_ERROR(f.Str("update_url", c.update_url));
  // Has is checked first so that an absent timestamp leaves key_exported_at empty.
  if (f.Has("key_exported_at")) {
    base::Time t;
    QB_RETURN_IF_ERROR(f.Time("key_exported_at", t));
    c.key_exported_at = t;
  }
  if (const base::Json* dsm = f.Get("dsm")) {
    base::JsonFields df(*dsm);
    if (!df.ok()) return base::Fail(base::New("json: cannot unmarshal dsm: not an object"));
    DSMSettings d;
    QB_RETURN_IF_ERROR(df.Str("root", d.root));
    QB_RETURN_IF_ERROR(df.Bool("auto_profiles", d.auto_profiles));
    QB_RETURN_IF_ERROR(df.Bool("private", d.private_folders));
    c.dsm = d;
  }
  QB_RETURN_IF_ERROR(f.Str("main_profile_name", c.main_profile_name));
  QB_RETURN_IF_ERROR(f.Str("main_language", c.main_language));
  QB_RETURN_IF_ERROR(f.Str("main_console_hash", c.main_console_hash));
  if (const base::Json* list = f.Get("profiles")) {
    if (!list->is_array())
      return base::Fail(base::New("json: cannot unmarshal profiles: not an array"));
    // The first malformed entry fails the whole decode; no partial list is returned.
    for (const auto& e : *list) {
      QB_ASSIGN_OR_RETURN(auto p, DecodeProfile(e));
      c.profiles.push_back(std::move(p));
    }
  }
  if (const base::Json* m = f.Get("restored_devices")) {
    if (!m->is_object())
      return base::Fail(base::New("json: cannot unmarshal restored_devices: not an object"));
    // Each key is a device identifier and each value must be a string, the profile identifier.
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string())
        return base::Fail(base::New("json: cannot unmarshal restored_devices: not a string"));
      c.restored_devices[it.key()] = it->get<std::string>();
    }
  }
  QB_RETURN_IF_ERROR(f.Bool("backup_stale", c.backup_stale));
  return c;
}

base::Result<Config> Load(std::string_view folder) {
  std::string path = base::JoinPath(folder, kFileName);
  auto data = base::ReadFile(path);
  // A missing file becomes ErrNotConfigured, which LoadOrCreate treats as a first start; any other
  // read error is returned unchanged.
  if (!data) {
    if (base::IsNotExist(data.error())) return base::Fail(ErrNotConfigured());
    return base::Fail(data.error());
  }
  auto c = Decode(*data);
  if (!c) return base::Fail(i18n::Errorf("config: %s illisible : %w", kFileName, c.error()));
  // A record that decodes must also carry a valid UUID as agent_id, and each stored profile needs
  // a valid UUID of its own that differs from it; a profile with agent_id as its id would be taken
  // for the main profile by IsMain.
  if (!protocol::IsValidUUID(c->agent_id)) {
    return base::Fail(i18n::Errorf("config: agent_id invalide dans %s", kFileName));
  }
  for (const auto& p : c->profiles) {
    if (!protocol::IsValidUUID(p.id) || p.id == c->agent_id) {
      return base::Fail(i18n::Errorf("config: identifiant de profil invalide dans %s", kFileName));
    }
  }
  return c;
}

base::Result<Config> LoadOrCreate(std::string_view folder) {
  auto c = Load(folder);
  // A loaded record or any error other than not-configured returns at once; only a missing file
  // leads on to creation.
  if (c || !base::Is(c.error(), ErrNotConfigured())) return c;
  // Two first starts at once (the service and a command) must agree on one identifier:
  // look again under the change lock before creating it.
  QB_ASSIGN_OR_RETURN(ChangeLock held, LockChanges(folder));
  c = Load(folder);
  if (c || !base::Is(c.error(), ErrNotConfigured())) return c;
  Config fresh;
  fresh.agent_id = protocol::NewUUID();
  // The new record is saved while the lock is still held, so a process waiting for the lock
  // rereads this record instead of creating its own.
  QB_RETURN_IF_ERROR(Save(folder, fresh));
  return fresh;
}

base::Result<void> Save(std::string_view folder, const Config& cfg) {
  // The folder is created first so that the very first save works; if that fails, no file is
  // written.
  QB_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  // A temporary file of its own per write: two processes saving at once must never
  // write into the same temporary file and rename a mixture of both.
  return base::WriteFileAtomic(base::JoinPath(folder, kFileName), Encode(cfg),
                               {.mode = 0600, .sync = true});
}

}  // namespace config
