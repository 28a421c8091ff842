// The tray's decisions: which state the icon shows, which menu items are offered,
// which dialog a click opens, and when the process starts itself again.
#include "agent/tray.h"

#include <sys/stat.h>

#include <chrono>

#include "agent/cmdutil.h"
#include "agent/dispatch.h"
#include "agent/host/shell.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unicode.h"
#include "ingest/destination.h"
#include "ingest/errors.h"
#include "platform/paths.h"
#include "platform/winerror.h"
#include "version/version.h"

namespace agent {

namespace {

using namespace std::chrono_literals;

// Title of the folder dialog in both createProfile and changeFolder, translated through t at each
// use, so it follows the current language.
constexpr std::string_view kFolderTitle = "Dossier où Fernhollow range les photos";
// The update check runs at most this often, so a tray whose files are not yet in
// place asks again only once a minute.
constexpr base::Duration kUpdateSpacing = 60s;
// Bounds the Latest query in updateSelf, so a tray whose update server does not answer moves on
// after a minute and tries again at a later check.
constexpr base::Duration kLatestTimeout = 60s;

// Text form of a color, kept in icon by refresh so that SetIcon runs only when the color changes;
// for example r=255, g=0, b=0, a=255 prints as "255,0,0,255".
std::string printed(rgba c) {
  return base::Sprintf("%d,%d,%d,%d", int{c.r}, int{c.g}, int{c.b}, int{c.a});
}

// The release function, made safe to call more than once: the lock is let go exactly
// once, by whoever comes first (a relaunch, or the command's end).
releaseFunc once(releaseFunc f) {
  // The flag is shared by every copy of the returned function, so copies count as one;
  // exchange(true) hands back the old value, so only the first call sees false and runs f.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [f = std::move(f), done] {
    if (!done->exchange(true) && f) f();
  };
}

// Modification time with nanosecond precision; a path that cannot be stat'ed gives the zero Time,
// which every caller here reads as unknown and never as a change.
base::Time fileTime(const std::string& path) {
  auto st = base::Stat(path);
  if (!st) return {};
  return base::Time::Unix(0, base::sys::MtimeNs(*st));
}

}  // namespace

// Built once, on the first call, and the same object returned afterwards.
const base::Error& ErrNoTray() {
  static const base::Error e = i18n::New("pas de zone de notification sur ce système");
  return e;
}

// Serials compare as decimal integers, so "12" is newer than "9" although it sorts before it as
// text; if either fails to parse, the answer is false, so an empty serial is never newer nor
// older.
bool newer(std::string_view a, std::string_view b) {
  int64_t x = 0, y = 0;
  return base::ParseInt64(a, x) && base::ParseInt64(b, y) && x > y;
}

// Only a trailing ".old" goes: "tray.exe.old" gives "tray.exe", and any other path comes back
// unchanged.
std::string withoutOld(std::string_view path) {
  if (path.ends_with(".old")) path.remove_suffix(4);
  return std::string(path);
}

// Zero when there is no executable function, when it fails, or when the file cannot be stat'ed;
// replacedProgram and updateSelf then skip their comparisons.
base::Time exeStamp(const trayProgram& prog) {
  if (!prog.executable) return {};
  auto exe = prog.executable();
  if (!exe) return {};
  return fileTime(withoutOld(*exe));
}

// Only the base name counts, lowercased before the suffix test so that ".EXE" is not doubled:
// "QuillBrook.EXE" gives "windows-amd64/quillbrook.exe" and "tray" gives "windows-amd64/tray.exe".
std::string trayManifestKey(std::string_view exePath) {
  std::string name = base::ToLower(base::BaseName(exePath));
  if (!name.ends_with(".exe")) name += ".exe";
  return "windows-amd64/" + name;
}

// attempt runs at least once, even with a zero wait; with 15 s and 500 ms a busy lock is tried up
// to about 31 times before the last error is returned.
base::Result<releaseFunc> singleInstance(const std::function<lockTry()>& attempt,
                                         base::Duration wait, base::Duration every) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    lockTry a = attempt();
    if (a.release) return once(std::move(a.release));
    base::Error err = a.err ? a.err : base::New("verrou indisponible");
    // A failure that is not "busy" ends the wait at once, since trying again would not help.
    if (!a.busy || std::chrono::steady_clock::now() >= deadline) return base::Fail(err);
    std::this_thread::sleep_for(every);
  }
}

// The session lock, waiting up to 15 s for an earlier tray (one that is relaunching, for instance)
// to let it go.
base::Result<releaseFunc> singleInstance() {
  return singleInstance(trySessionLock, 15s, 500ms);
}

// Messages go to err always, and also to a rotating file under cacheDir/QuillBrook when that
// folder and file can be made; any failure there leaves err as the only output, and close is then
// a no-op.
trayLog trayLogger(base::Writer& err, std::string_view cacheDir) {
  // The stream belongs to the caller, who outlives the logger.
  std::shared_ptr<base::Writer> stream(std::shared_ptr<void>(), &err);
  std::vector<logging::HandlerPtr> handlers{
      logging::Translated(logging::Text(stream, logging::Level::kInfo))};
  std::function<void()> close = [] {};
  if (!cacheDir.empty()) {
    std::string dir = base::JoinPath(cacheDir, "QuillBrook");
    if (base::MkdirAll(dir, 0700)) {
      if (auto f = logging::Rotator::Open(base::JoinPath(dir, kTrayLogFile), kTrayLogMax,
                                          kTrayLogKeep)) {
        handlers.push_back(logging::Translated(logging::Text(*f, logging::Level::kInfo)));
        // close holds its own copy of the opened file, so the file stays usable until close runs
        // at the command's end.
        close = [f = *f] { (void)f->Close(); };
      }
    }
  }
  return {logging::Logger(logging::Multi(std::move(handlers))), std::move(close)};
}

// ---- the tray record -----------------------------------------------------------------

tray::tray(trayShell& sh, controllerPtr c, std::shared_ptr<settingsServer> server,
           logging::Logger l, trayProgram prog)
    : base(c), ctl(c), ui(std::move(server)), log(std::move(l)), sh_(sh), prog_(std::move(prog)) {}

// The event thread calls into this object, so it must be stopped and joined before any member goes
// away.
tray::~tray() {
  stop();
}

std::string tray::t(std::string_view fr) const {
  return std::string(i18n::T(lang, fr));
}

// The items are created in menu order with empty titles; setLang and refresh fill them in. The
// status-only items are disabled, and the profile items stay hidden until refresh finds a use for
// them.
void tray::ready() {
  sh_.SetTooltip("Fernhollow");
  sh_.SetIcon(trayIconICO(colorIdle));
  state = sh_.AddItem("Fernhollow", "");
  sh_.Disable(state);
  dest = sh_.AddItem("", "");
  sh_.Disable(dest);
  switchProf = sh_.AddItem("", "");
  sh_.Hide(switchProf);
  adopt = sh_.AddItem("", "");
  sh_.Hide(adopt);
  sh_.AddSeparator();
  open = sh_.AddItem("", "");
  change = sh_.AddItem("", "");
  photos = sh_.AddItem("", "");
  pair = sh_.AddItem("", "");
  settings = sh_.AddItem("", "");
  sh_.AddSeparator();
  quit = sh_.AddItem("", "");

  // refresh sets the language and titles first; it may also decide to relaunch, which sets
  // quitting_ and skips the start page.
  refresh();
  if (!quitting_ && ui) {
    if (openAtStart == "pair")
      shell(ui->EntryURLFor("pair", profile));
    else if (openAtStart == "photos")
      shell(ui->EntryURLFor("photos", profile));
    else if (openAtStart == "settings")
      shell(ui->EntryURLFor("", profile));
  }
  // A relaunch or quit during refresh ends here, without starting the event thread.
  if (quitting_) return;
  std::lock_guard lock(mu_);
  // Under mu_, so a stop that came first prevents the thread from starting, and a second ready
  // call never starts a second thread.
  if (stopping_ || events_.joinable()) return;
  events_ = std::thread([this] { events(); });
}

void tray::setLang() {
  i18n::Lang l;
  if (auto c = i18n::Choice(ctl->Language())) {
    l = *c;
  } else {
    l = i18n::System();
  }
  // Titles and tooltips set here are re-set only when the language changes; refresh sets the
  // changing ones on every call.
  if (l == lang) return;
  lang = l;
  sh_.SetItemTooltip(switchProf, t("Passer à un autre profil de ce compte"));
  sh_.SetItemTooltip(adopt, t("Le disque branché n'est pas celui de ce profil"));
  sh_.SetTitle(open, t("Ouvrir le dossier des photos"));
  sh_.SetItemTooltip(change, t("Choisir où ranger les photos (disque interne ou externe)"));
  sh_.SetTitle(photos, t("Photos…"));
  sh_.SetItemTooltip(photos, t("Voir les photos : dossiers, chronologie, diaporama"));
  sh_.SetTitle(pair, t("Appairer un appareil…"));
  sh_.SetItemTooltip(pair, t("Afficher le QR code à scanner"));
  sh_.SetTitle(settings, t("Réglages…"));
  sh_.SetItemTooltip(settings, t("Appareils, clé de secours…"));
  sh_.SetTitle(quit, t("Quitter l'icône"));
  sh_.SetItemTooltip(quit, t("Le service continue de recevoir les photos"));
}

std::string tray::summary(const ctlStatus& st) const {
  if (!st.Running) return t("Fernhollow : arrêté");
  return t("Fernhollow : en marche, %d appareil(s)", st.Devices);
}

void tray::refresh() {
  // A replaced program file leads straight to a relaunch, and nothing else is updated.
  if (replacedProgram()) return;
  setLang();
  auto got = ctl->Status();
  // A failed status call falls back to a default status, so the fields read as empty or false,
  // while got keeps the error for the title and tooltip below.
  ctlStatus st = got ? *got : ctlStatus{};
  std::string tip = summary(st);
  // A failed status call never counts as "no profile", so the menu does not offer profile creation
  // just because the service did not answer.
  noProfile = got && st.NoProfile;
  profileName = st.ProfileName;
  updateProfiles(st);

  auto showIcon = [&](rgba c) {
    std::string p = printed(c);
    if (p == icon) return;
    sh_.SetIcon(trayIconICO(c));
    icon = p;
  };

  // Without a profile, the change item turns into profile creation; refresh returns before the
  // update check.
  if (noProfile) {
    sh_.SetTitle(state, t("Fernhollow : pas encore de profil pour ce compte"));
    sh_.Hide(dest);
    sh_.Hide(adopt);
    sh_.Disable(open);
    sh_.SetTitle(change, t("Créer mon profil…"));
    showIcon(colorIdle);
    sh_.SetTooltip(t("Fernhollow : créer mon profil"));
    return;
  }

  sh_.Show(dest);
  sh_.SetTitle(change, t("Changer de dossier…"));
  if (st.OtherDisk) {
    sh_.SetTitle(adopt, t("Utiliser ce disque pour %s", st.ProfileName));
    sh_.Show(adopt);
  } else {
    sh_.Hide(adopt);
  }

  // An empty destination means not chosen yet, which is no warning; only a chosen but unreachable
  // one is unusable.
  const bool unusable = !st.Dest.empty() && !st.DestOK;
  rgba color = colorRunning;
  // The first of these cases that holds sets the color: no answer is a warning, a stopped service
  // is idle, and a running service warns only if its folder is unusable.
  if (!got) {
    sh_.SetTitle(state, t("État indisponible"));
    color = colorWarning;
    // The service's own words: it is the one place that says what went wrong.
    tip = "Fernhollow : " + got.error().text();
  } else if (!st.Running) {
    sh_.SetTitle(state, t("● Service arrêté"));
    color = colorIdle;
  } else {
    sh_.SetTitle(state, t("● En marche — %d appareil(s)", st.Devices));
    color = unusable ? colorWarning : colorRunning;
  }

  if (st.Dest.empty()) {
    sh_.SetTitle(dest, t("Dossier : pas encore choisi"));
  } else if (st.DestOK) {
    sh_.SetTitle(dest, t("Dossier : %s", st.Dest));
  } else {
    sh_.SetTitle(dest, t("⚠ Dossier indisponible : %s", st.Dest));
  }
  if (unusable) tip = t("Fernhollow : dossier indisponible (disque débranché ?)");
  // Kept for the open item, as the starting folder of changeFolder, and as the disk adoptDisk
  // offers.
  lastDest = st.Dest;

  // With several profiles the tooltip names the current one, for example "Maison — Fernhollow : en
  // marche, 2 appareil(s)".
  if (st.Profiles > 1 && !st.ProfileName.empty()) tip = st.ProfileName + " — " + tip;
  if (st.DestOK) {
    sh_.Enable(open);
  } else {
    sh_.Disable(open);
  }
  showIcon(color);
  sh_.SetTooltip(tip);
  // Last, because it may quit the shell to relaunch.
  updateCheck(st);
}

// The switch item offers the next profile in list order, wrapping around: with three profiles and
// the current one at index 2, the next is index 0. An ID not in the list leaves at at 0, so the
// second entry is offered.
void tray::updateProfiles(const ctlStatus& st) {
  auto list = base->Profiles();
  if (!list || list->size() < 2) {
    sh_.Hide(switchProf);
    nextProfile.clear();
    return;
  }
  size_t at = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].ID == st.ProfileID) {
      at = i;
      break;
    }
  }
  const ctlProfile& next = (*list)[(at + 1) % list->size()];
  nextProfile = next.ID;
  sh_.SetTitle(switchProf, t("Profil : %s (passer à %s)", st.ProfileName, next.Name));
  sh_.Show(switchProf);
}

// A failure to open is both logged and shown, since it was the user who asked for it.
void tray::shell(std::string_view target) {
  auto r = sh_.Open(target);
  if (r) return;
  log.Warn("ouverture impossible", {{"cible", std::string(target)}, {"erreur", r.error()}});
  sh_.MessageBox(t("Ouverture impossible : %s", r.error()), kMbWarning);
}

void tray::createProfile() {
  if (sh_.MessageBox(t("Créer votre profil Fernhollow ?\n\nChoisissez ensuite le dossier (ou le "
                       "disque externe) où ranger VOS photos. Les photos des autres comptes n'y "
                       "arriveront jamais."),
                     kMbOKCancelQuestion) != kIDOK) {
    return;
  }
  // A cancelled dialog returns quietly; any other failure is shown.
  auto folder = sh_.PickFolder("", t(kFolderTitle));
  if (!folder) {
    if (base::Is(folder.error(), errPickCancelled())) return;
    sh_.MessageBox(t("Choix du dossier impossible : %v", folder.error()), kMbWarning);
    return;
  }
  auto made = base->CreateProfile("", *folder);
  if (!made) {
    sh_.MessageBox(t("Profil non créé :\n%s", made.error()), kMbWarning);
    return;
  }
  profile = made->ID;
  ctl = base->WithProfile(profile);
  // If the service returns no destination, the message names the picked folder instead.
  const std::string& where = made->Dest.empty() ? *folder : made->Dest;
  sh_.MessageBox(t("Profil « %s » créé. Ses photos iront dans :\n%s\n\nAppairez maintenant votre "
                   "appareil (menu « Appairer un appareil… »).",
                   made->Name, ingest::PhotosRoot(where)),
                 kMbInformation);
  // pause gives the service time to take the change before refresh reads it again; stop cuts the
  // wait short.
  pause(settle);
  refresh();
}

void tray::changeFolder() {
  auto folder = sh_.PickFolder(lastDest, t(kFolderTitle));
  if (!folder) {
    if (base::Is(folder.error(), errPickCancelled())) return;
    sh_.MessageBox(t("Choix du dossier impossible : %v", folder.error()), kMbWarning);
    return;
  }
  // The first try does not force; only a folder already in use by another installation asks the
  // user, and a yes repeats the call with force.
  auto r = ctl->SetDest(*folder, false);
  if (!r && base::Is(r.error(), ingest::ErrDestinationInUse())) {
    if (sh_.MessageBox(t("Ce dossier est déjà utilisé par une autre installation de "
                         "Fernhollow.\n\nLe reprendre pour cet ordinateur ?"),
                       kMbYesNoQuestion) != kIDYes) {
      return;
    }
    r = ctl->SetDest(*folder, true);
  }
  if (!r) {
    sh_.MessageBox(t("Dossier non changé :\n%s", r.error()), kMbWarning);
    return;
  }
  sh_.MessageBox(t("Les photos seront désormais rangées dans :\n%s", ingest::PhotosRoot(*folder)),
                 kMbInformation);
  pause(settle);
  refresh();
}

void tray::adoptDisk() {
  // lastDest comes from the last refresh; adoption always forces, because the disk is known to be
  // taken.
  if (lastDest.empty()) return;
  if (sh_.MessageBox(t("Le disque branché sur %[1]s n'est pas celui de « %[2]s ».\n\nL'utiliser "
                       "désormais pour « %[2]s » ? (S'il était celui d'un autre profil, cet autre "
                       "profil devra choisir un nouveau disque.)",
                       lastDest, profileName),
                     kMbYesNoQuestion) != kIDYes) {
    return;
  }
  if (auto r = ctl->SetDest(lastDest, true); !r) {
    sh_.MessageBox(t("Disque non adopté :\n%s", r.error()), kMbWarning);
    return;
  }
  pause(settle);
  refresh();
}

// Runs on the event thread; the dialogs it opens block that thread, which is why click drops
// clicks until it is waiting again.
void tray::act(trayItem item) {
  if (item == quit) {
    // quitting_ ends the event loop after this action; sh_.Quit makes Run return in cmdTrayWith.
    quitting_ = true;
    sh_.Quit();
  } else if (item == settings) {
    if (ui) shell(ui->EntryURLFor("", profile));
  } else if (item == pair) {
    if (ui) shell(ui->EntryURLFor("pair", profile));
  } else if (item == photos) {
    if (ui) shell(ui->EntryURLFor("photos", profile));
  } else if (item == switchProf) {
    // Empty whenever fewer than two profiles were found at the last refresh.
    if (nextProfile.empty()) return;
    profile = nextProfile;
    ctl = base->WithProfile(profile);
    refresh();
  } else if (item == adopt) {
    adoptDisk();
  } else if (item == change) {
    if (noProfile) {
      createProfile();
    } else {
      changeFolder();
    }
  } else if (item == open) {
    if (!lastDest.empty()) shell(ingest::PhotosRoot(lastDest));
  }
}

// ---- the event task ------------------------------------------------------------------

bool tray::click(trayItem item) {
  std::lock_guard lock(mu_);
  // A click made while a dialog or a refresh is under way is dropped, so that a
  // second click never stacks a second dialog behind the first.
  if (!waiting_ || pending_ || stopping_) return false;
  // Wakes events, which takes the item and runs it outside the lock.
  pending_ = item;
  cv_.notify_all();
  return true;
}

// Setting stopping_ under mu_ wakes both the event wait and any pause. Join is skipped when stop
// runs on the event thread itself, which cannot join itself.
void tray::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (events_.joinable() && events_.get_id() != std::this_thread::get_id()) events_.join();
}

// A zero or negative duration returns at once without taking the lock; otherwise the wait ends
// early only on stop.
void tray::pause(base::Duration d) {
  if (d <= base::Duration::zero()) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

// The loop handles one click or one periodic refresh per turn and ends on quitting_ or stop.
void tray::events() {
  using clock = std::chrono::steady_clock;
  // tick may have another duration type, so it is converted to the clock's own.
  const auto period = std::chrono::duration_cast<clock::duration>(tick);
  auto next = clock::now() + period;
  while (!quitting_) {
    std::optional<trayItem> item;
    {
      std::unique_lock lock(mu_);
      waiting_ = true;
      // waiting_ is true only during this wait, and click refuses items outside it.
      cv_.wait_until(lock, next, [&] { return stopping_ || pending_.has_value(); });
      waiting_ = false;
      if (stopping_) return;
      item = pending_;
      pending_.reset();
    }
    // A click runs without a refresh and keeps the same next deadline, so clicks do not delay the
    // periodic refresh.
    if (item) {
      act(*item);
      continue;
    }
    refresh();
    // Ticks missed while busy count as one, taken at once.
    next += period;
    // With a 5 s period, next at 10 s and now at 23 s: next becomes 15 s, then 20 s, and stops
    // before 25 s; 20 s is already past, so one refresh runs at once and the next one is due at 25
    // s.
    const auto now = clock::now();
    while (next + period <= now)
      next += period;
  }
}

// ---- starting again ------------------------------------------------------------------

void tray::relaunchNow(bool update) {
  // cmdTrayWith reads these flags after Run returns; forUpdate_ decides whether the new process
  // gets the relaunch marker.
  forUpdate_ = update;
  relaunch = true;
  quitting_ = true;
  sh_.Quit();
}

bool tray::replacedProgram() {
  base::Time stamp = exeStamp(prog_);
  // A zero stamp on either side means unknown, and unknown never triggers a relaunch.
  if (stamp.IsZero() || exeStampAtStart.IsZero() || stamp == exeStampAtStart) return false;
  log.Info("binaire de l'icône remplacé : relance");
  relaunchNow(false);
  return true;
}

void tray::updateCheck(const ctlStatus& st) {
  if (!newer(st.Serial, prog_.serial)) return;
  const base::Time n = now();
  // With 60 s spacing, a try at 0 s blocks the checks at 45 s and 60 s; the next attempt is at 61
  // s or later.
  if (!updateTried.IsZero() && n.Sub(updateTried) <= kUpdateSpacing) return;
  updateTried = n;
  // This process was started by a tray that relaunched for an update, and it is no
  // newer than that tray: the files in place are still the old build, and starting
  // again would only loop. It stays as it is; a program file replaced later still
  // relaunches it through the replaced-program check.
  if (!prog_.relaunchedFrom.empty() && !newer(prog_.serial, prog_.relaunchedFrom)) {
    // gaveUp_ keeps this message to one line per process, however many checks follow.
    if (!gaveUp_) {
      log.Info("relance sans nouvelle version : l'icône garde la sienne",
               {{"série", prog_.serial}, {"série du service", st.Serial}});
      gaveUp_ = true;
    }
    return;
  }
  if (!updateSelf()) return;
  log.Info("nouvelle version installée : relance de l'icône", {{"série", st.Serial}});
  relaunchNow(true);
}

// True means a newer build is in place to start. The main program's file is judged by its
// timestamp; any other name is checked against the updater's manifest.
bool tray::updateSelf() {
  if (!prog_.executable) return false;
  auto exe = prog_.executable();
  if (!exe) return false;
  const std::string path = withoutOld(*exe);
  if (base::ToLower(base::BaseName(path)) == "quillbrook.exe") {
    // The service's self-update replaces the main program itself. When the file is
    // still the very one this process started from, it was not updated (the update
    // failed, or this is another copy): starting it again would bring back the same
    // build, and then again at every check.
    const base::Time stamp = fileTime(path);
    // An unknown stamp counts as updated, so the tray relaunches rather than stay on an old build.
    return stamp.IsZero() || exeStampAtStart.IsZero() || stamp != exeStampAtStart;
  }
  if (!prog_.updater) return false;
  auto client = prog_.updater();
  if (!client) return false;
  const std::string key = trayManifestKey(path);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLatestTimeout);
  auto latest = client->Latest(ctx, key);
  // The context is cancelled as soon as the answer is in, whether it succeeded or not.
  cancel();
  if (latest.err) {
    log.Info("vérification de la version de l'icône impossible pour l'instant",
             {{"erreur", latest.err}});
    return false;
  }
  if (!latest.newer) return false;
  // Newer is not enough: the manifest must also match the file on disk, as update::Matches judges,
  // before a relaunch is worth it.
  return update::Matches(latest.manifest, key, path);
}

void tray::startNewVersion(const releaseFunc& release) {
  if (!prog_.executable) return;
  auto exe = prog_.executable();
  if (!exe) return;
  const std::string path = withoutOld(*exe);
  // The lock is let go before the new process starts, so that its own singleInstance can take it
  // within its wait.
  if (release) release();
  std::vector<std::string> env;
  // Only an update relaunch carries this process's serial, which updateCheck later compares to
  // avoid relaunching in a loop.
  if (forUpdate_) env.push_back(std::string(kTrayRelaunchedEnv) + "=" + prog_.serial);
  // Without a start function the relaunch fails as unsupported, and that failure is only logged.
  auto started = prog_.start ? prog_.start(path, {"tray"}, env)
                             : base::Result<void>(base::Fail(platform::ErrUnsupported()));
  if (!started) log.Warn("relance de l'icône impossible", {{"erreur", started.error()}});
}

// ---- the command ---------------------------------------------------------------------

trayHost systemTrayHost() {
  trayHost h;
  h.kit = systemTrayKit;
  h.lock = [] { return singleInstance(); };
  h.program.start = startDetached;
  h.program.serial = std::string(version::Serial());
  // The relaunch marker is read once, at start, and drives updateCheck's loop guard.
  h.program.relaunchedFrom = takeRelaunchMarker();
  h.cacheDir = userCacheDir();
  return h;
}

int cmdTray(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  return cmdTrayWith(systemTrayHost(), args, out, err);
}

int cmdTrayWith(trayHost host, const std::vector<std::string>& args, base::Writer&,
                base::Writer& err) {
  cmdFlags f = flagSet("tray", err, "tray [--state-dir DIR] [--open pair|settings|photos]");
  std::string* openPage = f.set->String(
      "open", "", std::string(i18n::D("page à ouvrir au lancement (installateur : pair)")));
  // parse failing ends with a usage exit code, before anything is opened.
  if (!parse(*f.set, args, 0)) return kExitUsage;
  // The user's own process: no administrator check.
  auto p = platform::Resolve(*f.stateDir);
  if (!p) return fail(err, "tray", p.error());
  // A host without a kit, or a kit that cannot be made, means no tray.
  std::unique_ptr<trayShell> kit = host.kit ? host.kit() : nullptr;
  if (!kit) return fail(err, "tray", ErrNoTray());

  trayLog tl = trayLogger(err, host.cacheDir);
  // Runs on every return from here on; declared before releaseAtEnd, so it runs after it and the
  // log stays open while the lock is let go.
  struct closer {
    std::function<void()>& f;
    ~closer() { f(); }
  } closeLog{tl.close};
  const logging::Logger& log = tl.log;

  // Another tray already holds the lock: this one exits successfully without showing anything.
  auto lock = host.lock ? host.lock() : singleInstance();
  if (!lock) {
    log.Info("icône déjà affichée", {{"erreur", lock.error()}});
    return kExitOK;
  }
  // Wrapped again, so that startNewVersion and releaseAtEnd can both call it and the lock is still
  // released only once.
  releaseFunc release = once(*lock);
  struct releaser {
    releaseFunc& f;
    ~releaser() { f(); }
  } releaseAtEnd{release};

  controllerPtr c;
  // An override folder means the controller works on local state directly; otherwise it talks to
  // the service through the user transport.
  if (p->override_dir) {
    c = std::make_shared<localController>(*p, false, restartCallback{}, "");
  } else {
    c = std::make_shared<pipeController>(host.transport ? host.transport : systemUserTransport(),
                                         "");
  }
  // No access ends quietly; other status errors still show the tray, which then displays them.
  if (auto st = c->Status(); !st && base::Is(st.error(), ErrNoAccess())) {
    log.Info("compte sans accès à Fernhollow : pas d'icône");
    return kExitOK;
  }

  auto ui = newSettingsServer(c, log);
  trayShell* k = kit.get();
  // The settings server's folder dialog and file opening go through the same kit as the tray menu.
  ui->pick = [k](std::string_view initial, std::string_view title) {
    return k->PickFolder(initial, title);
  };
  ui->openLocal = [k](std::string_view target) { return k->Open(target); };
  auto listener = ui->listen();
  // If listening fails, the command ends before the shell runs.
  if (!listener) return fail(err, "tray", listener.error());

  int code = kExitOK;
  {
    // Own scope: the tray is stopped and destroyed, its thread joined, before the listener is
    // closed.
    tray t(*kit, c, ui, log, host.program);
    t.exeStampAtStart = exeStamp(host.program);
    t.openAtStart = *openPage;
    // A zero host value keeps the tray's own default.
    if (host.tick > base::Duration::zero()) t.tick = host.tick;
    if (host.settle > base::Duration::zero()) t.settle = host.settle;
    // Run blocks until the shell quits; click's result is ignored, since a dropped click needs no
    // answer.
    auto ran = kit->Run([&t] { t.ready(); }, [&t](trayItem item) { (void)t.click(item); });
    // Stopping first joins the event thread, so relaunch and forUpdate_ can no longer change when
    // they are read.
    t.stop();
    if (!ran) {
      code = fail(err, "tray", ran.error());
    } else if (t.relaunch) {
      // Starts the new process from inside the command, which is also where the lock is released.
      t.startNewVersion(release);
    }
  }
  (*listener)->Close();
  return code;
}

}  // namespace agent
