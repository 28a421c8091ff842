// The settings page's form actions. Each one runs only after the origin and
// anti-forgery checks of handle, performs one controller operation, leaves a one-time
// message in the session and sends the browser back to the tab it came from with a
// 303, so that a reload never repeats an action.
#include <map>

#include "agent/dsmsetup.h"
#include "agent/folderchooser.h"
#include "agent/host/shell.h"
#include "agent/pages.h"
#include "agent/settings.h"
#include "base/unicode.h"

namespace agent {

namespace {

using formT = std::vector<std::pair<std::string, std::string>>;

// A flag of a form is set only by exactly "1".
bool flagValue(const formT& form, std::string_view key) {
  // Any other value, such as "yes" or "true", and a missing key both read as false, so "force=yes"
  // saves the folder without forcing.
  return formValue(form, key) == "1";
}

// Collects every value posted under a repeated key, in the order the form gave them; the result is
// empty when the key is absent.
std::vector<std::string> formValues(const formT& form, std::string_view key) {
  std::vector<std::string> out;
  for (auto& [k, v] : form)
    if (k == key) out.push_back(v);
  return out;
}

// The separator goes only between parts: {"ana", "bob"} with ", " gives "ana, bob", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One action in progress: what it was posted with and how it answers.
struct action {
  // Every member is a reference into the request being served, and act builds the action as a
  // temporary, so an action must not be kept past the call that received it.
  settingsServer& s;
  httpserver::ResponseWriter& w;
  httpserver::Request& r;
  const sessionPtr& sess;
  const formT& form;

  std::string value(std::string_view key) const { return formValue(form, key); }
  // Asks the server for the session's controller anew on each call; an action that needs the same
  // controller twice keeps the result itself.
  controllerPtr ctl() const { return s.ctlFor(sess); }

  template <class... A>
  std::string tr(std::string_view fr, const A&... args) const {
    // With no arguments it uses the overload without a list; otherwise it wraps each argument in a
    // base::Arg and passes them as one array.
    if constexpr (sizeof...(A) == 0) {
      return s.tr(sess, fr);
    } else {
      const base::Arg list[] = {base::Arg(args)...};
      return s.tr(sess, fr, list);
    }
  }
  void ok(std::string text) const { s.setFlash(sess, true, std::move(text)); }
  void failed(std::string text) const { s.setFlash(sess, false, std::move(text)); }
  // The failure message of an operation, or the success one when there was no error.
  void outcome(const base::Result<void>& res, std::string_view failFr, std::string okText) const {
    // The failure format is translated with the error as its argument, while okText must arrive
    // already translated; callers build it before the outcome is known.
    if (!res) return failed(tr(failFr, res.error()));
    ok(std::move(okText));
  }
  // The server mutex guards the session, which other requests of the same browser can read at the
  // same time.
  void setDest(std::string dest) const {
    std::lock_guard lock(s.mu);
    sess->dest = std::move(dest);
  }
};

// Every action: true when it answered itself, false when the browser goes back to the
// action's tab.
using actionFunc = bool (*)(const action&);

// A saved folder clears the folder chosen on the page; on failure that choice stays for another
// try.
bool actDest(const action& a) {
  std::string dest = a.value("dest");
  auto res = a.ctl()->SetDest(dest, flagValue(a.form, "force"));
  a.outcome(res, "Dossier non changé : %v",
            a.tr("Les photos seront désormais rangées dans %s. L'agent redémarre (quelques "
                 "secondes).",
                 dest));
  if (res) a.setDest("");
  return false;
}

// As with /dest, only a successful start forgets the chosen folder, and the old folder is deleted
// only when delete_old is exactly "1".
bool actMove(const action& a) {
  std::string dest = a.value("dest");
  auto res = a.ctl()->MoveTo(dest, flagValue(a.form, "delete_old"));
  a.outcome(res, "Déplacement impossible : %v",
            a.tr("Déplacement des photos vers %s commencé. La réception est en pause pendant "
                 "ce temps : les appareils gardent leurs photos.",
                 dest));
  if (res) a.setDest("");
  return false;
}

// Answers with its own redirect to the pairing page rather than to a tab.
bool actPair(const action& a) {
  a.s.newPairing(a.sess);
  a.s.redirect(a.w, a.r, a.sess, "/pair");
  return true;
}

// An error wins over any count, and a zero count is a failure. For example, Count 2 gives "Demandé
// à 2 appareil(s)…".
bool actResend(const action& a) {
  ctlCount n = a.ctl()->Resend(a.value("id"));
  if (n.Err) {
    a.failed(a.tr("Renvoi impossible : %v", n.Err));
  } else if (n.Count > 0) {
    a.ok(
        a.tr("Demandé à %d appareil(s) : à sa prochaine connexion, chacun renverra les "
             "photos qu'il a encore. Seules celles qui manquent ici seront réécrites.",
             n.Count));
  } else {
    a.failed(a.tr("Aucun appareil appairé."));
  }
  return false;
}

bool actRevoke(const action& a) {
  a.outcome(a.ctl()->Revoke(a.value("id")), "Révocation impossible : %v",
            a.tr("Appareil retiré : il ne peut plus rien envoyer."));
  return false;
}

// Uses the account's controller rather than the profile's. A folderBrowser gets its in-page choice
// stored, a server without a dialog answers 404, and otherwise the dialog decides.
bool actChoose(const action& a) {
  std::string dest = a.value("dest");
  if (dynamic_cast<const folderBrowser*>(a.s.accountCtl(a.sess).get())) {
    // The in-page chooser already showed the folder; the form saves it later.
    a.setDest(std::move(dest));
    return false;
  }
  if (!a.s.pick) {
    httpserver::NotFound(a.w);
    return true;
  }
  // The dialog opens on the computer that hosts the page; the request waits for it.
  auto chosen = a.s.pick(dest, a.tr("Dossier où Fernhollow range les photos"));
  if (chosen) {
    a.setDest(std::move(*chosen));
  } else if (!base::Is(chosen.error(), errPickCancelled())) {
    a.failed(a.tr("Choix du dossier impossible : %v", chosen.error()));
  }
  return false;
}

// Only mismatched passphrases are refused here. Equal ones, even empty, go to the controller,
// which judges their length.
bool actExport(const action& a) {
  std::string pass1 = a.value("pass1");
  if (pass1 != a.value("pass2")) {
    a.failed(a.tr("Les deux phrases de passe diffèrent."));
    return false;
  }
  ctlBackup b = a.ctl()->ExportKey(pass1);
  if (b.Err) {
    a.failed(a.tr("Export impossible : %v", b.Err));
    return false;
  }
  // On success the file is the whole answer and true stops the redirect; failures fall back to the
  // profiles tab.
  auto& h = a.w.header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment; filename=\"" + std::string(kKeyFileName) + "\"");
  h.Set("Content-Length", std::to_string(b.File.size()));
  // The file holds the agent's keys: no cache on the way may keep a copy.
  h.Set("Cache-Control", "no-store");
  a.w.WriteHeader(200);
  (void)a.w.Write(b.File);
  // The log line names the event only, never the passphrase.
  a.s.log.Info("clé de secours exportée depuis la page de réglages");
  return true;
}

// A refused language shows the error's own text, untranslated.
bool actLanguage(const action& a) {
  auto res = a.ctl()->SetLanguage(a.value("lang"));
  if (!res) {
    a.failed(res.error().text());
  } else {
    // In the language just chosen.
    a.ok(a.tr("Langue enregistrée."));
  }
  return false;
}

// Success leaves no message; the page's move state is expected to show the result.
bool actMoveAck(const action& a) {
  if (auto res = a.ctl()->MoveAck(); !res) a.failed(res.error().text());
  return false;
}

bool actMoveRetry(const action& a) {
  if (auto res = a.ctl()->MoveRetry(); !res) a.failed(a.tr("Reprise impossible : %v", res.error()));
  return false;
}

// Exists only when the account's controller can run the setup and the server can build a DSM
// controller; otherwise 404. A setup error sends the browser to "/", because tabAfter gives no tab
// for this path.
bool actDSMSetup(const action& a) {
  controllerPtr account = a.s.accountCtl(a.sess);
  auto* setup = dynamic_cast<const dsmSetupper*>(account.get());
  if (!setup || !a.s.dsmCtl) {
    httpserver::NotFound(a.w);
    return true;
  }
  dsmSetupResult res = setup->Setup(a.value("root"), flagValue(a.form, "auto"),
                                    flagValue(a.form, "private"), formValues(a.form, "account"));
  if (res.Err) {
    a.failed(a.tr("Configuration non enregistrée : %v", res.Err));
    return false;
  }
  {
    // The account's controller is made anew on the saved settings.
    std::lock_guard lock(a.s.mu);
    // The new controller's admin flag comes from the old setup controller. Clearing dest and
    // profile makes the page start from the rebuilt settings.
    a.sess->owner = a.s.dsmCtl(a.sess->user, setup->isAdmin());
    a.sess->dest.clear();
    a.sess->profile.clear();
  }
  std::string msg = a.tr("Fernhollow est configuré.");
  // For example, Created {"ana","bob"} appends " Profils créés : ana, bob."
  if (!res.Created.empty()) msg += a.tr(" Profils créés : %s.", joined(res.Created, ", "));
  if (!res.Notes.empty()) msg += " " + joined(res.Notes, " ");
  // Any note turns the message into a warning even though the setup succeeded.
  a.s.setFlash(a.sess, res.Notes.empty(), std::move(msg));
  // Renders the page directly with a 200, so the flash is shown in this same answer.
  a.s.render(a.w, a.r, a.sess, "/");
  return true;
}

// On success the session switches to the new profile and forgets the chosen folder. The browser
// returns to "/" because no tab is mapped.
bool actProfileNew(const action& a) {
  auto made = a.ctl()->CreateProfile(a.value("name"), a.value("dest"));
  if (!made) {
    a.failed(a.tr("Profil non créé : %v", made.error()));
    return false;
  }
  {
    std::lock_guard lock(a.s.mu);
    a.sess->profile = made->ID;
    a.sess->dest.clear();
  }
  a.ok(a.tr("Profil « %s » créé : ses photos iront dans %s. Appairez maintenant son appareil.",
            made->Name, made->Dest));
  return false;
}

bool actRelayCheck(const action& a) {
  // Blocks the request while the fetcher is polled; relayCheck always returns a message.
  auto [good, msg] = a.s.relayCheck(a.r, a.sess, a.ctl());
  a.s.setFlash(a.sess, good, std::move(msg));
  return false;
}

bool actConsoleOff(const action& a) {
  a.outcome(a.ctl()->SetConsolePassword(""), "Réglage non changé : %v",
            a.tr("Accès depuis une autre machine désactivé pour ce profil."));
  return false;
}

bool actDeviceView(const action& a) {
  // Only "on=1" grants viewing; "on=0" or a missing field withdraws it.
  bool on = flagValue(a.form, "on");
  a.outcome(a.ctl()->SetCanView(a.value("id"), on), "Réglage non changé : %v",
            on ? a.tr("Cet appareil peut maintenant voir les photos de ce profil (dans "
                      "l'application Fernhollow).")
               : a.tr("Cet appareil ne peut plus voir les photos de ce profil."));
  return false;
}

// Needs an account controller that is a folderBrowser, else 404. The answer always returns to the
// chooser, in the created folder on success or in the posted one on failure, with the folder
// escaped for the query.
bool actMkdir(const action& a) {
  controllerPtr account = a.s.accountCtl(a.sess);
  auto* chooser = dynamic_cast<const folderBrowser*>(account.get());
  if (!chooser) {
    httpserver::NotFound(a.w);
    return true;
  }
  std::string dir = a.value("dir");
  auto made = chooser->Mkdir(dir, a.value("name"));
  if (made) {
    dir = *made;
  } else {
    a.failed(a.tr("Dossier non créé : %v", made.error()));
  }
  // Back to the chooser, in the new folder or where it was.
  a.s.redirect(a.w, a.r, a.sess, "browse?d=" + queryEscape(dir));
  return true;
}

bool actDeviceRename(const action& a) {
  // Surrounding whitespace is trimmed, so "  Pixel de Zoé " becomes "Pixel de Zoé", and a blank
  // name is refused before the controller is asked.
  std::string name(base::TrimSpace(a.value("name")));
  if (name.empty()) {
    a.failed(a.tr("Donner un nom à l'appareil."));
    return false;
  }
  a.outcome(a.ctl()->RenameDevice(a.value("id"), name), "Renommage impossible : %v",
            a.tr("Appareil renommé ; son dossier de photos aussi."));
  return false;
}

bool actTrashConfirm(const action& a) {
  // "yes=true" is not "1", so it keeps the photos: TrashConfirm(0) is sent.
  bool yes = flagValue(a.form, "yes");
  ctlCount n = a.ctl()->TrashConfirm(yes);
  if (n.Err) {
    a.failed(a.tr("Impossible : %v", n.Err));
  } else if (yes) {
    a.ok(a.tr("%d photo(s) mise(s) à la corbeille (récupérables 30 jours).", n.Count));
  } else {
    a.ok(a.tr("%d photo(s) gardée(s) à leur place.", n.Count));
  }
  return false;
}

bool actTrashRestore(const action& a) {
  ctlCount n = a.ctl()->TrashRestore(a.value("id"));
  if (n.Err) {
    a.failed(a.tr("Remise en place impossible : %v", n.Err));
  } else {
    a.ok(a.tr("%d photo(s) remise(s) à leur place.", n.Count));
  }
  return false;
}

bool actRelayActivate(const action& a) {
  controllerPtr c = a.ctl();
  // The e-mail is trimmed but the password is passed exactly as typed, spaces included.
  std::string email(base::TrimSpace(a.value("email")));
  if (auto res = c->RelayActivate(email, a.value("password")); !res) {
    a.failed(a.tr("Relais cloud pas activé : %v", res.error()));
    return false;
  }
  // The e-mail message uses the address the status reports. If Status fails or shows nothing
  // pending, the plain activation message is given.
  auto st = c->Status();
  if (st && st->RelayZone && st->RelayZone->Pending) {
    a.ok(
        a.tr("Un e-mail vient d'être envoyé à %s : cliquer sur le lien qu'il contient. Le "
             "relais s'active alors tout seul.",
             st->RelayZone->Email));
  } else {
    a.ok(
        a.tr("Relais cloud activé : vos appareils le reçoivent à leur prochain passage à la "
             "maison."));
  }
  return false;
}

bool actConsolePassword(const action& a) {
  std::string pass1 = a.value("pass1");
  // Checks mismatch before emptiness, so two empty fields read "Choisir un mot de passe."
  if (pass1 != a.value("pass2")) {
    a.failed(a.tr("Les deux mots de passe diffèrent."));
    return false;
  }
  if (pass1.empty()) {
    a.failed(a.tr("Choisir un mot de passe."));
    return false;
  }
  auto res = a.ctl()->SetConsolePassword(pass1);
  a.outcome(res, "Mot de passe non enregistré : %v",
            a.tr("Mot de passe enregistré : la console de ce profil s'ouvre maintenant depuis "
                 "une autre machine du réseau local."));
  // The session that changed the password stays signed in with the new one.
  if (res && a.s.console) a.s.console->refresh(a.s, a.sess);
  return false;
}

bool actRelayDisconnect(const action& a) {
  a.outcome(a.ctl()->RelayDisconnect(), "Réglage non changé : %v",
            a.tr("Ce profil n'utilise plus le relais cloud."));
  return false;
}

const std::map<std::string_view, actionFunc>& actions() {
  // Built once on first use. Its keys run from 5 bytes ("/dest") to 17 ("/console/password",
  // "/relay/disconnect"), and act's length bounds rely on that range.
  static const std::map<std::string_view, actionFunc> m = {
      {"/dest", actDest},
      {"/move", actMove},
      {"/pair", actPair},
      {"/resend", actResend},
      {"/revoke", actRevoke},
      {"/choose", actChoose},
      {"/export", actExport},
      {"/language", actLanguage},
      {"/move/ack", actMoveAck},
      {"/dsm/setup", actDSMSetup},
      {"/move/retry", actMoveRetry},
      {"/profile/new", actProfileNew},
      {"/relay/check", actRelayCheck},
      {"/console/off", actConsoleOff},
      {"/device/view", actDeviceView},
      {"/browse/mkdir", actMkdir},
      {"/device/rename", actDeviceRename},
      {"/trash/confirm", actTrashConfirm},
      {"/trash/restore", actTrashRestore},
      {"/relay/activate", actRelayActivate},
      {"/console/password", actConsolePassword},
      {"/relay/disconnect", actRelayDisconnect},
  };
  return m;
}

}  // namespace

// Prefix tests put "/move/ack" and "/move/retry" in the folder tab. An empty result, as for
// "/profile/new" or "/dsm/setup", sends the browser to "/".
std::string_view tabAfter(std::string_view path) {
  if (path.starts_with("/device/") || path.starts_with("/relay/") || path == "/revoke" ||
      path == "/resend")
    return "devices";
  if (path == "/dest" || path == "/choose" || path.starts_with("/move")) return "folder";
  if (path.starts_with("/trash/")) return "trash";
  if (path == "/export" || path == "/language" || path.starts_with("/console/")) return "profiles";
  return {};
}

void settingsServer::act(httpserver::ResponseWriter& w, httpserver::Request& r,
                         const sessionPtr& sess, const formT& form) {
  // Rejects paths outside the keys' length range before any lookup; a new action with a longer or
  // shorter path needs these bounds widened.
  if (r.path.size() < 5 || r.path.size() > 17) return httpserver::NotFound(w);
  // Matching is exact, so "/Dest" or "/dest/" is a 404.
  auto it = actions().find(r.path);
  if (it == actions().end()) return httpserver::NotFound(w);
  // An action that answered itself is done; every other action ends in a 303, so reloading never
  // posts again.
  if (it->second(action{*this, w, r, sess, form})) return;
  std::string_view tab = tabAfter(r.path);
  redirect(w, r, sess, tab.empty() ? std::string("/") : "/?t=" + std::string(tab));
}

std::pair<bool, std::string> settingsServer::relayCheck(const httpserver::Request& r,
                                                        const sessionPtr& sess,
                                                        const controllerPtr& c) {
  // The fetcher's state before the check: only a pass that ends after it answers.
  base::Time lastRun;
  int64_t fetched = 0;
  if (auto st = c->Status(); st && st->RelayFetch) {
    lastRun = st->RelayFetch->LastRun;
    fetched = st->RelayFetch->Fetched;
  }
  if (auto res = c->RelayCheck(); !res) {
    const base::Arg args[] = {base::Arg(res.error())};
    return {false, tr(sess, "Relais cloud pas vérifié : %v", args)};
  }
  // The first look comes right after the trigger, with no sleep, and each later look waits
  // relayPause, up to relayPolls looks.
  for (int i = 0; i < relayPolls; ++i) {
    auto st = c->Status();
    if (st && st->RelayFetch && st->RelayFetch->LastRun.After(lastRun)) {
      const relay::FetchStatus& f = *st->RelayFetch;
      // Within a new pass, an error comes first, then newly fetched photos, then the waiting
      // count. For example, Fetched 4 before and 7 after gives "3 photo(s)".
      if (!f.LastError.empty()) {
        const base::Arg args[] = {base::Arg(f.LastError)};
        return {false, tr(sess, "Relais cloud pas vérifié : %s", args)};
      }
      if (f.Fetched > fetched) {
        const base::Arg args[] = {base::Arg(f.Fetched - fetched)};
        return {true, tr(sess, "%d photo(s) récupérée(s) du relais cloud.", args)};
      }
      if (f.Waiting < 1) return {true, tr(sess, "Relais cloud vérifié : aucune photo en attente.")};
      const base::Arg args[] = {base::Arg(f.Waiting)};
      return {true, tr(sess, "Relais cloud vérifié : %d photo(s) encore en cours de récupération.",
                       args)};
    }
    // A browser that gave up, or a server that stops, ends the wait early.
    if (!r.ctx.SleepFor(relayPause)) break;
  }
  // Reached when no new pass ended in time or the wait was cut short; the message is still a
  // success.
  return {true, tr(sess,
                   "Récupération en cours : les photos en attente arrivent dans le dossier dans "
                   "quelques instants.")};
}

}  // namespace agent
