// The console's sign-in page: password sign-in with its throttling, the first setup of
// a storage box without a desktop, and the reset of a forgotten password proven by a
// marker folder made in the photos folder with the box's own file manager.
#include <sys/stat.h>

#include "agent/cmdutil.h"
#include "agent/consolefront.h"
#include "agent/consolepw.h"
#include "agent/dsmtickets.h"
#include "agent/pages.h"
#include "agent/routing.h"
#include "agent/userpipe.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "lan/detail/api.h"

namespace agent {

namespace {

// Shown as the error when the login page is opened with the expired query.
constexpr std::string_view kExpired =
    "Ce lien a expiré ou a déjà servi : rouvrir Fernhollow depuis le menu principal de DSM.";

// Marker ages (now minus its modification time) that count: under an hour old, and
// less than five minutes ahead of this clock (a box's clock may be a little off).
constexpr base::Duration kResetMaxAge = std::chrono::hours(1);
constexpr base::Duration kResetMaxAhead = std::chrono::minutes(5);

// Built once, on first use, and the same object is returned on every call.
const base::Error& errPasswordNotStored() {
  static const base::Error e = i18n::New("le mot de passe n'a pas été enregistré");
  return e;
}

}  // namespace

// fails_ maps each peer address to its failure times, and the empty key holds every address's
// failures together. Times outside the window are dropped first, and an address with none left is
// removed. The answer is true while an overall refusal runs, when the overall list reaches
// kMaxFailsOverall (which also starts a refusal), or when this address alone reaches
// kMaxFailsPerAddr.
bool remoteConsole::tooMany(std::string_view addr) {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  const base::Time cutoff = t.Add(-kFailWindow);
  for (auto it = fails_.begin(); it != fails_.end();) {
    auto& times = it->second;
    // A failure dated after now was recorded before the clock was set back: it would
    // otherwise count for as long as the clock takes to catch up.
    std::erase_if(times, [&](const base::Time& f) { return f.Before(cutoff) || f.After(t); });
    it = times.empty() ? fails_.erase(it) : std::next(it);
  }
  if (!overallUntil_.IsZero()) {
    // The overall refusal lasts one window from the failure that set it off; then
    // every address is counted afresh.
    if (t.Before(overallUntil_) && !overallUntil_.After(t.Add(kFailWindow))) return true;
    overallUntil_ = base::Time();
    // Dropping the overall list with the refusal keeps the failures that set it off from starting
    // it again at once.
    fails_.erase("");
  }
  auto all = fails_.find("");
  if (all != fails_.end() && all->second.size() >= kMaxFailsOverall) {
    overallUntil_ = t.Add(kFailWindow);
    return true;
  }
  auto it = fails_.find(addr);
  return it != fails_.end() && it->second.size() >= kMaxFailsPerAddr;
}

void remoteConsole::failed(std::string_view addr) {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  fails_[std::string(addr)].push_back(t);
  auto& all = fails_[""];
  // An empty address already shares the overall list, written just above, so it is not pushed
  // twice.
  if (!addr.empty()) all.push_back(t);
  // Only the failure that reaches the limit starts the refusal; later failures don't push its end
  // back.
  if (all.size() >= kMaxFailsOverall && overallUntil_.IsZero()) overallUntil_ = t.Add(kFailWindow);
}

// The first setup opens only on a headless box, only within kSetupWindow of the console's start,
// and only while no profile has a console password.
bool remoteConsole::qnapSetupOpen(const config::Config& cfg) {
  if (!onHeadless()) return false;
  if (now().Sub(started) > kSetupWindow) return false;
  for (const auto& prof : cfg.AllProfiles())
    if (!prof.console_hash.empty()) return false;
  return true;
}

// Writes through a controller of the profile named by the agent id, then reloads the configuration
// and checks the saved main hash against the password. A write that left no matching hash fails
// with errPasswordNotStored.
base::Result<void> remoteConsole::setMainPassword(const config::Config& cfg,
                                                  std::string_view password) {
  // An empty password would clear the password instead of setting one.
  if (password.empty())
    return base::Fail(
        i18n::Errorf("mot de passe trop court : au moins %d caractères", kConsolePasswordMin));
  localController lc(p, true, restart, cfg.agent_id);
  QB_RETURN_IF_ERROR(lc.SetConsolePassword(password));
  QB_ASSIGN_OR_RETURN(config::Config after, loadConfig(p));
  if (!checkConsolePassword(after.main_console_hash, password))
    return base::Fail(errPasswordNotStored());
  return {};
}

base::Result<void> remoteConsole::qnapSetup(std::string_view name, std::string_view password,
                                            std::string_view again) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return base::Fail(i18n::New("donner un nom au profil"));
  if (password != again) return base::Fail(i18n::New("les deux mots de passe diffèrent"));
  // One setup at a time, and only while no password exists: a second one that passed
  // the page's check meanwhile would replace the first one's password.
  std::lock_guard lock(setupMu_);
  // Loaded under setupMu_, so the check below sees any password that a setup finishing meanwhile
  // has saved.
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  for (const auto& prof : cfg.AllProfiles())
    if (!prof.console_hash.empty())
      return base::Fail(
          i18n::New("le premier profil est déjà créé : se connecter avec son mot de passe"));
  QB_ASSIGN_OR_RETURN(std::string checked, cfg.CheckProfileName(n, cfg.agent_id));
  QB_RETURN_IF_ERROR(setMainPassword(cfg, password));
  // setMainPassword saved a new configuration. Reloading keeps the Save below from writing back
  // the old copy without the new hash.
  QB_ASSIGN_OR_RETURN(cfg, loadConfig(p));
  config::Profile main = cfg.Main();
  main.name = checked;
  QB_RETURN_IF_ERROR(cfg.UpdateProfile(main));
  cfg.main_profile_name = checked;
  if (cfg.dest_dir.empty()) {
    if (std::string d = nasDefaultDest(); !d.empty()) {
      // A default folder that can't be set is only logged; the profile is still created without a
      // destination.
      if (auto r = setDestination(p, cfg, false, "", d); !r)
        log.Warn("NAS : dossier par défaut inutilisable", {{"dossier", d}, {"erreur", r.error()}});
    }
  }
  QB_RETURN_IF_ERROR(config::Save(p.config, cfg));
  // Restarts the agent only after the save.
  localController(p, true, restart, cfg.agent_id).restartAgent();
  return {};
}

// Lstat reads the marker entry itself without following a link. The age is now minus its
// modification time, in nanoseconds. Example: a marker dated 2 minutes ahead gives -2 min, which
// counts; one 61 minutes old doesn't.
bool remoteConsole::resetReady(const config::Config& cfg) {
  if (!onHeadless() || cfg.dest_dir.empty()) return false;
  auto st = base::Lstat(base::JoinPath(cfg.dest_dir, kResetMarker));
  if (!st) return false;
  int64_t ageNs = now().UnixNano() - base::sys::MtimeNs(*st);
  base::Duration age{ageNs};
  return age > -kResetMaxAhead && age < kResetMaxAge;
}

base::Result<void> remoteConsole::resetPassword(std::string_view password, std::string_view again,
                                                const config::Config& cfg) {
  if (!resetReady(cfg))
    return base::Fail(i18n::New(
        "créer d'abord le dossier quillbrook-reset dans le dossier des photos (il compte pendant "
        "une heure)"));
  if (password != again) return base::Fail(i18n::New("les deux mots de passe diffèrent"));
  std::lock_guard lock(setupMu_);
  // Under setupMu_, so a reset and a first setup never write the password at the same time.
  QB_RETURN_IF_ERROR(setMainPassword(cfg, password));
  // Removing the marker stops it from allowing another reset within its hour; a failed removal is
  // only logged.
  if (auto r = base::RemoveAll(base::JoinPath(cfg.dest_dir, kResetMarker)); !r)
    log.Warn("dossier quillbrook-reset non retiré", {{"erreur", r.error()}});
  return {};
}

void remoteConsole::signIn(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r,
                           const config::Profile& prof) {
  auto sess = std::make_shared<settingsSession>();
  sess->front = sessionFront::console;
  sess->csrf = randomToken();
  sess->profile = prof.id;
  sess->base = "/";
  // Records the hash the session was opened with, so the session can be checked against the stored
  // hash later.
  sess->remote = prof.console_hash;
  sess->seen = now();
  // By default the session acts through a console controller for the signed-in profile.
  sess->owner =
      std::make_shared<consoleController>(localController(p, true, restart, prof.id), roots);
  constexpr std::string_view kDSMOwner = "dsm:";
  // Owner ids with the prefix, when s.dsmCtl is set, name an account on the box. For a valid
  // account, that account's controller and admin flag replace the default owner; otherwise the
  // console controller stays.
  if (prof.owner_sid.starts_with(kDSMOwner) && s.dsmCtl) {
    std::string account = prof.owner_sid.substr(kDSMOwner.size());
    if (dsmUserValid(account)) {
      // Admin is false when no dsmAdmin check is set.
      bool admin = dsmAdmin && dsmAdmin(account);
      sess->owner = s.dsmCtl(account, admin);
      sess->admin = admin;
      sess->user = account;
    }
  }
  std::string id = s.addSession(sess);
  // The cookie is kept from scripts, sent only over HTTPS, and never sent on cross-site requests.
  w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                   "; Path=/; HttpOnly; Secure; SameSite=Strict");
  log.Info("console à distance : connexion",
           {{"profil", prof.name}, {"adresse", lan::detail::hostOf(r.remote_addr)}});
  // 303 makes the browser follow with a GET to the home page.
  httpserver::Redirect(w, r, "/", 303);
}

void remoteConsole::login(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r,
                          std::string_view origin) {
  const i18n::Lang lang = settingsServer::reqLang(r);
  auto tr = [&](std::string_view fr) { return std::string(i18n::T(lang, fr)); };
  auto cfg = loadConfig(p);
  // An unreadable configuration answers 503 with the not-installed text, and no form is processed.
  if (!cfg) {
    log.Warn("console à distance : configuration illisible", {{"erreur", cfg.error()}});
    httpserver::Error(w, tr("Fernhollow n'est pas encore installé sur cet ordinateur"), 503);
    return;
  }
  const std::string peer = lan::detail::hostOf(r.remote_addr);
  const bool headless = onHeadless();
  htmltemplate::List profiles;
  std::map<std::string, config::Profile> byID;
  // Only profiles that have a console password are offered or can be signed into.
  for (auto& prof : cfg->AllProfiles()) {
    if (prof.console_hash.empty()) continue;
    profiles.push_back(htmltemplate::Map{{"ID", prof.id}, {"Name", prof.name}});
    byID.emplace(prof.id, prof);
  }
  std::string err, info, selected;
  if (r.HasQuery("expired")) err = tr(kExpired);
  bool setup = false, closed = false, forgot = false, ready = false;
  // A headless box with no password shows the setup form while the setup window is open, and the
  // closed notice afterwards.
  if (headless && profiles.empty()) {
    setup = qnapSetupOpen(*cfg);
    closed = !setup;
  }
  std::vector<std::pair<std::string, std::string>> form;
  const bool post = r.method == "POST";
  if (post) {
    // Past the limit the whole form reads as empty.
    if (auto b = base::ReadAll(r.body(), kMaxLoginBody, base::Errorf("form too large")); b)
      form = parseForm(*b);
  }
  // The reset form exists only on a headless box whose profiles have passwords, whether asked for
  // by the query or by the form's reset field.
  if (headless && !profiles.empty() && (r.HasQuery("forgot") || formValue(form, "reset") == "1"))
    forgot = true;
  if (forgot) ready = resetReady(*cfg);
  const std::string o = r.header.Get("Origin");
  // A missing Origin header is accepted; only one that differs from the console's own origin is
  // refused.
  const bool foreign = !o.empty() && o != origin;
  int status = 200;
  // A POST is handled as a reset, a first setup or a sign-in, in that order, and each one refuses
  // a foreign origin with 403 first.
  if (forgot && post) {
    if (foreign) {
      err = tr("origine refusée");
      status = 403;
    } else if (auto res =
                   resetPassword(formValue(form, "password"), formValue(form, "password2"), *cfg);
               !res) {
      err = i18n::Localize(lang, res.error());
      status = 400;
    } else {
      log.Warn("console à distance : mot de passe remis à zéro (dossier quillbrook-reset)",
               {{"adresse", peer}});
      info = tr("Mot de passe changé : se connecter avec le nouveau mot de passe.");
      // Back to the sign-in form, with the success notice.
      forgot = false;
    }
  } else if (setup && post) {
    if (foreign) {
      err = tr("origine refusée");
      status = 403;
    } else if (auto res = qnapSetup(formValue(form, "name"), formValue(form, "password"),
                                    formValue(form, "password2"));
               !res) {
      err = i18n::Localize(lang, res.error());
      status = 400;
    } else {
      log.Info("console à distance : premier profil créé", {{"adresse", peer}});
      info =
          tr("Profil créé. Fernhollow redémarre : se connecter dans quelques secondes avec ce "
             "mot de passe.");
      setup = false;
    }
  } else if (post) {
    // With a single profile it is chosen whatever the form says; otherwise the form's profile
    // field picks one.
    selected = byID.size() == 1 ? byID.begin()->first : formValue(form, "profile");
    if (foreign) {
      err = tr("origine refusée");
      status = 403;
    } else if (tooMany(peer)) {
      err = tr("Trop d'essais : réessayer dans quelques minutes.");
      status = 429;
    } else if (auto it = byID.find(selected);
               it != byID.end() &&
               checkConsolePassword(it->second.console_hash, formValue(form, "password"))) {
      // Success answers with the session redirect, and the page is not rendered.
      return signIn(s, w, r, it->second);
    } else {
      failed(peer);
      log.Warn("console à distance : mot de passe refusé", {{"adresse", peer}});
      err = tr("Mot de passe incorrect.");
      status = 401;
    }
  }

  htmltemplate::Map view{{"Lang", lang},
                         {"Err", err},
                         {"Info", info},
                         {"Headless", headless},
                         {"DSM", static_cast<bool>(s.dsmCtl)},
                         {"Docker", envIsOne("QUILLBROOK_DOCKER")},
                         {"Forgot", forgot},
                         {"ResetReady", ready},
                         {"ResetDir", forgot ? cfg->dest_dir : std::string()},
                         {"Setup", setup},
                         {"Closed", closed},
                         {"Profiles", profiles},
                         {"Selected", selected}};
  const htmltemplate::Set* set = pageSet(kConsolePage);
  // Without the page's templates the answer is 404.
  if (!set) {
    httpserver::NotFound(w);
    return;
  }
  std::string out;
  auto e = execLang(*set, out, htmltemplate::Value(std::move(view)), lang);
  // A template error is only logged; the page is still sent with whatever output was produced.
  if (!e) log.Warn("page de connexion de la console", {{"erreur", e.error()}});
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(out);
}

}  // namespace agent
