// The tray over a recording desktop shell: which state, menu and tooltip a status
// gives, the dialogs behind the menu, the event task's clicks and ticks, the lock, the
// relaunch rules (against a signed manifest served on 127.0.0.1), and the whole
// command against the real per-user channel of an agent.
#include "agent/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "agent/dispatch.h"
#include "agent/fakectl_test.h"
#include "agent/host/shell.h"
#include "agent/logrecorder_test.h"
#include "agent/scopedenv_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "httpclient/testpeers.h"
#include "ingest/destination.h"
#include "ingest/errors.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::recorder;
using testing::ScopedEnv;

// ---- a recording shell ---------------------------------------------------------------

struct menuItem {
  std::string title, tooltip;
  bool enabled = true, visible = true, separator = false;
};

struct box {
  std::string text;
  uint32_t flags = 0;
};

class fakeShell final : public trayShell {
 public:
  // Follows the kit's contract. It stores click, runs ready on a thread of its own, blocks until
  // Quit has been called at least once, and joins ready before it returns, so ready may itself
  // call Quit.
  base::Result<void> Run(std::function<void()> ready,
                         std::function<void(trayItem)> click) override {
    {
      std::lock_guard lock(mu_);
      click_ = std::move(click);
      running_ = true;
    }
    // ready runs without mu_ held, because the menu calls it makes (AddItem, SetIcon and the rest)
    // each take mu_ and would otherwise deadlock.
    std::thread r(std::move(ready));
    {
      std::unique_lock lock(mu_);
      // It waits on a count, not on a flag that is reset, so a Quit made before Run reaches this
      // wait still ends the loop.
      cv_.wait(lock, [&] { return quits_ > 0; });
    }
    // running_ goes back to false only after ready has finished, so a test that polls running()
    // sees the loop as live for the whole of ready.
    r.join();
    std::lock_guard lock(mu_);
    running_ = false;
    return {};
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    cv_.notify_all();
  }
  void SetIcon(std::string_view ico) override {
    std::lock_guard lock(mu_);
    icons_.emplace_back(ico);
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltips_.emplace_back(text);
  }
  // Returns the new entry's index. A separator also takes an index, so the tray's item numbers
  // skip over separators.
  trayItem AddItem(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lock(mu_);
    items_.push_back({std::string(title), std::string(tooltip)});
    return static_cast<trayItem>(items_.size() - 1);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    // A separator keeps an empty title and tooltip; MenuOrderLabelsIconChangesAndLanguage renders
    // it as "-".
    items_.push_back({.separator = true});
  }
  void SetTitle(trayItem i, std::string_view s) override {
    with(i, [&](menuItem& m) { m.title = s; });
  }
  void SetItemTooltip(trayItem i, std::string_view s) override {
    with(i, [&](menuItem& m) { m.tooltip = s; });
  }
  void Enable(trayItem i) override {
    with(i, [](menuItem& m) { m.enabled = true; });
  }
  void Disable(trayItem i) override {
    with(i, [](menuItem& m) { m.enabled = false; });
  }
  void Hide(trayItem i) override {
    with(i, [](menuItem& m) { m.visible = false; });
  }
  void Show(trayItem i) override {
    with(i, [](menuItem& m) { m.visible = true; });
  }

  // Records the box and wakes waiters before checking hold_. A test can therefore see that a
  // dialog is open while hold(true) keeps this call, and so the tray's event task, blocked.
  int MessageBox(std::string_view text, uint32_t flags) override {
    std::unique_lock lock(mu_);
    boxes_.push_back({std::string(text), flags});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    // Returns 2 when no answer is queued. This is neither kIDOK (1) nor kIDYes (6), so every
    // question is taken as declined.
    if (answers_.empty()) return 2;  // Cancel, or the box closed
    int a = answers_.front();
    answers_.pop_front();
    return a;
  }
  base::Result<std::string> PickFolder(std::string_view initial, std::string_view title) override {
    std::lock_guard lock(mu_);
    // Recorded as "initial|title", e.g. "/photos|Dossier où Fernhollow range les photos", which
    // lets one string check both the starting folder and the chooser's title.
    picks_.push_back(std::string(initial) + "|" + std::string(title));
    // With no queued answer the chooser acts as if the user closed it.
    if (pickAnswers_.empty()) return base::Fail(errPickCancelled());
    auto a = pickAnswers_.front();
    pickAnswers_.pop_front();
    return a;
  }
  base::Result<void> Open(std::string_view target) override {
    std::lock_guard lock(mu_);
    // The target is recorded even when the open then fails. In
    // OpeningPagesAndFoldersAndDroppedClicks the failed pairing page is therefore still counted in
    // opened().
    opened_.emplace_back(target);
    cv_.notify_all();
    // After failOpen, every later Open fails with the same error; nothing clears it.
    if (openErr_) return base::Fail(openErr_);
    return {};
  }

  // ---- what the test sets and reads ----
  void answer(std::initializer_list<int> a) {
    std::lock_guard lock(mu_);
    answers_.insert(answers_.end(), a);
  }
  void pick(base::Result<std::string> r) {
    std::lock_guard lock(mu_);
    pickAnswers_.push_back(std::move(r));
  }
  void failOpen(base::Error e) {
    std::lock_guard lock(mu_);
    openErr_ = std::move(e);
  }
  void hold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
    // The notify matters when hold goes back to false: a MessageBox parked in its wait re-checks
    // hold_ and returns.
    cv_.notify_all();
  }
  menuItem item(trayItem i) {
    std::lock_guard lock(mu_);
    // at() throws for a number the shell never handed out, so a test that reads an item the tray
    // did not create fails loudly.
    return items_.at(static_cast<size_t>(i));
  }
  std::vector<menuItem> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> icons() {
    std::lock_guard lock(mu_);
    return icons_;
  }
  std::vector<std::string> tooltips() {
    std::lock_guard lock(mu_);
    return tooltips_;
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    // The most recent tooltip, or "" before any was set. The tray sets the tooltip last in a
    // refresh, so this tells whether a refresh has finished.
    return tooltips_.empty() ? "" : tooltips_.back();
  }
  std::vector<box> boxes() {
    std::lock_guard lock(mu_);
    return boxes_;
  }
  std::vector<std::string> picks() {
    std::lock_guard lock(mu_);
    return picks_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // A click as the kit hands it over (dropped when the tray is busy).
  void clickItem(trayItem i) {
    // Copies the callback under the lock and calls it outside it, so the tray's click can take its
    // own lock without nesting inside mu_. Before Run has stored a callback, a click does nothing.
    std::function<void(trayItem)> c;
    {
      std::lock_guard lock(mu_);
      c = click_;
    }
    if (c) c(i);
  }
  trayItem find(std::string_view title) {
    std::lock_guard lock(mu_);
    // First item with exactly this title, or -1. The command tests have no tray object to ask for
    // item numbers, so they look items up by title.
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].title == title) return static_cast<trayItem>(i);
    return -1;
  }

 private:
  template <class F>
  void with(trayItem i, F f) {
    std::lock_guard lock(mu_);
    // The closure runs under mu_, and at() throws on an unknown index.
    f(items_.at(static_cast<size_t>(i)));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<menuItem> items_;
  std::vector<std::string> icons_, tooltips_, picks_, opened_;
  std::vector<box> boxes_;
  std::deque<int> answers_;
  std::deque<base::Result<std::string>> pickAnswers_;
  // While this error is empty (false), Open succeeds.
  base::Error openErr_;
  bool hold_ = false;
  int quits_ = 0;
  bool running_ = false;
  std::function<void(trayItem)> click_;
};

// The kit handed to the command, forwarding to a shell the test keeps, so that the
// test can still read it after the command has ended.
class proxyShell final : public trayShell {
 public:
  // Shares the fakeShell through shared_ptr. When the command destroys its unique_ptr to the kit,
  // only this proxy goes away, and the test can still read what was recorded.
  explicit proxyShell(std::shared_ptr<fakeShell> s) : s_(std::move(s)) {}
  base::Result<void> Run(std::function<void()> ready,
                         std::function<void(trayItem)> click) override {
    return s_->Run(std::move(ready), std::move(click));
  }
  void Quit() override { s_->Quit(); }
  void SetIcon(std::string_view ico) override { s_->SetIcon(ico); }
  void SetTooltip(std::string_view text) override { s_->SetTooltip(text); }
  trayItem AddItem(std::string_view title, std::string_view tooltip) override {
    return s_->AddItem(title, tooltip);
  }
  void AddSeparator() override { s_->AddSeparator(); }
  void SetTitle(trayItem i, std::string_view s) override { s_->SetTitle(i, s); }
  void SetItemTooltip(trayItem i, std::string_view s) override { s_->SetItemTooltip(i, s); }
  void Enable(trayItem i) override { s_->Enable(i); }
  void Disable(trayItem i) override { s_->Disable(i); }
  void Hide(trayItem i) override { s_->Hide(i); }
  void Show(trayItem i) override { s_->Show(i); }
  int MessageBox(std::string_view text, uint32_t flags) override {
    return s_->MessageBox(text, flags);
  }
  base::Result<std::string> PickFolder(std::string_view initial, std::string_view title) override {
    return s_->PickFolder(initial, title);
  }
  base::Result<void> Open(std::string_view target) override { return s_->Open(target); }

 private:
  std::shared_ptr<fakeShell> s_;
};

// Tells badge colours apart by comparing the recorded bytes with each colour's ICO from
// trayIconICO. Any other icon reads "other".
std::string colorOf(const std::string& ico) {
  if (ico == trayIconICO(colorRunning)) return "running";
  if (ico == trayIconICO(colorIdle)) return "idle";
  if (ico == trayIconICO(colorWarning)) return "warning";
  return "other";
}

// ---- a scripted controller -----------------------------------------------------------

// The answers of the account's controller, per profile ("" for the default one).
struct script {
  // Guards every field below. The controllers of all profiles share one script, so calls on
  // different profiles are recorded in one order.
  std::mutex mu;
  // Keyed by profile id, with "" for the default controller. A profile with no entry makes Status
  // fail with "pas de réponse".
  std::map<std::string, base::Result<ctlStatus>> status;
  base::Result<std::vector<ctlProfile>> profiles = std::vector<ctlProfile>{};
  std::string language = "fr";
  // One answer per SetDest call, taken in order. When the queue is empty, SetDest succeeds.
  std::deque<base::Result<void>> setDest;
  base::Result<ctlProfile> created = ctlProfile{};
  // Entries look like "Name(args)@profile", e.g. "SetDest(/new,plain)@" for the default profile or
  // "Status@pb".
  std::vector<std::string> calls;

  void call(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Counts by prefix. "Status@" counts status queries of every profile, while "Status@pb" counts
  // only that profile's.
  int count(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& c : calls)
      n += c.starts_with(prefix);
    return n;
  }
};

class scriptCtl final : public fakeController {
 public:
  scriptCtl(std::shared_ptr<script> s, std::string profile)
      : fakeController(std::make_shared<fakeState>(), profile),
        s_(std::move(s)),
        profile_(std::move(profile)) {}
  base::Result<ctlStatus> Status() const override {
    // Recorded before taking s_->mu, because call() locks the same non-recursive mutex and would
    // deadlock inside the guard.
    s_->call("Status@" + profile_);
    std::lock_guard lock(s_->mu);
    auto it = s_->status.find(profile_);
    if (it == s_->status.end()) return base::Fail(base::New("pas de réponse"));
    return it->second;
  }
  base::Result<std::vector<ctlProfile>> Profiles() const override {
    s_->call("Profiles@" + profile_);
    std::lock_guard lock(s_->mu);
    return s_->profiles;
  }
  // Not recorded as a call, so language lookups never change the Status or SetDest counts.
  std::string Language() const override {
    std::lock_guard lock(s_->mu);
    return s_->language;
  }
  base::Result<void> SetDest(std::string_view folder, bool force) const override {
    s_->call("SetDest(" + std::string(folder) + "," + (force ? "force" : "plain") + ")@" +
             profile_);
    std::lock_guard lock(s_->mu);
    if (s_->setDest.empty()) return {};
    auto r = s_->setDest.front();
    s_->setDest.pop_front();
    return r;
  }
  // Records name and folder. CreatingTheFirstProfileAndAdoptingADisk checks "CreateProfile(,/mes
  // photos)@", that is, an empty name from the default controller.
  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override {
    s_->call("CreateProfile(" + std::string(name) + "," + std::string(folder) + ")@" + profile_);
    std::lock_guard lock(s_->mu);
    return s_->created;
  }
  controllerPtr WithProfile(std::string_view profile) const override {
    // A new controller for the named profile that shares the same script. Switching profiles
    // therefore reads that profile's status entry and adds to the same call log.
    return std::make_shared<scriptCtl>(s_, std::string(profile));
  }

 private:
  std::shared_ptr<script> s_;
  std::string profile_;
};

// A running service with one profile, "Alice" ("p1"), and this build's own serial. Because the
// serial is equal, not greater, these statuses never start the tray's update check.
ctlStatus running(int64_t devices, std::string dest, bool ok) {
  ctlStatus s;
  s.Running = true;
  s.Devices = devices;
  s.Dest = std::move(dest);
  s.DestOK = ok;
  s.ProfileID = "p1";
  s.ProfileName = "Alice";
  s.Profiles = 1;
  s.Serial = std::string(version::Serial());
  return s;
}

// One tray on the recording shell and a scripted account; the event task ticks once
// an hour unless a test says otherwise.
struct rig {
  fakeShell sh;
  std::shared_ptr<script> s = std::make_shared<script>();
  controllerPtr c = std::make_shared<scriptCtl>(s, "");
  recorder rec;
  std::shared_ptr<settingsServer> ui = newSettingsServer(c, rec.logger());
  // Declared last so that it is destroyed first, before the shell, controller and settings server
  // it holds on to.
  std::unique_ptr<tray> t;

  explicit rig(trayProgram prog = {}) {
    // Fills in the build's own serial so that a rig made without a program compares equal to the
    // statuses made by running().
    if (prog.serial.empty()) prog.serial = std::string(version::Serial());
    t = std::make_unique<tray>(sh, c, ui, rec.logger(), std::move(prog));
    // A one-hour tick means the event task never refreshes on its own during a test. Every refresh
    // a test counts comes from ready, a click or an explicit refresh().
    t->tick = 1h;
    t->settle = base::Duration::zero();
  }
  // Stops and joins the event task while the shell and script it uses still exist.
  ~rig() { t->stop(); }
  void status(base::Result<ctlStatus> st, std::string profile = "") {
    std::lock_guard lock(s->mu);
    // insert_or_assign lets a test replace a profile's answer between refreshes; a plain insert
    // would keep the first answer.
    s->status.insert_or_assign(profile, std::move(st));
  }
  // Clicks once the event task takes clicks, then waits until it waits again.
  void click(trayItem i) {
    // click returns false while the task is busy, so WaitFor keeps offering it until it is taken.
    ASSERT_TRUE(testutil::WaitFor([&] { return t->click(i); })) << "click never taken";
    idle();
  }
  void idle() {
    // A click taken is acted on before the task waits again; a harmless probe that is
    // accepted proves it waits (the disabled state line does nothing).
    ASSERT_TRUE(testutil::WaitFor([&] { return t->click(t->state); }));
  }
  menuItem item(trayItem i) { return sh.item(i); }
};

// ---- states --------------------------------------------------------------------------

TEST(TrayStateTest, StatusGivesStateMenuColourAndTooltip) {
  // The error text "base illisible" is expected back in the tooltip after "Fernhollow : ".
  auto failed = [] { return base::Result<ctlStatus>(base::Fail(i18n::New("base illisible"))); };
  auto noProfile = [] {
    ctlStatus s;
    s.Running = true;
    s.NoProfile = true;
    return base::Result<ctlStatus>(s);
  };
  auto stopped = [](std::string dest, bool ok) {
    ctlStatus s = running(0, std::move(dest), ok);
    s.Running = false;
    return base::Result<ctlStatus>(s);
  };
  auto otherDisk = [] {
    ctlStatus s = running(2, "/media/usb", false);
    s.OtherDisk = true;
    return base::Result<ctlStatus>(s);
  };
  auto twoProfiles = [] {
    ctlStatus s = running(1, "/photos", true);
    s.Profiles = 2;
    return base::Result<ctlStatus>(s);
  };
  struct {
    const char* name;
    base::Result<ctlStatus> st;
    std::string title, colour, tooltip, dest;  // dest "" when hidden
    bool open, adopt;
    std::string change;
  } cases[] = {
      {"no profile", noProfile(), "Fernhollow : pas encore de profil pour ce compte", "idle",
       "Fernhollow : créer mon profil", "", false, false, "Créer mon profil…"},
      {"query failed", failed(), "État indisponible", "warning", "Fernhollow : base illisible",
       "Dossier : pas encore choisi", false, false, "Changer de dossier…"},
      {"stopped", stopped("/photos", true), "● Service arrêté", "idle", "Fernhollow : arrêté",
       "Dossier : /photos", true, false, "Changer de dossier…"},
      {"stopped, folder unusable", stopped("/photos", false), "● Service arrêté", "idle",
       "Fernhollow : dossier indisponible (disque débranché ?)", "⚠ Dossier indisponible : /photos",
       false, false, "Changer de dossier…"},
      {"running, disk of another", otherDisk(), "● En marche — 2 appareil(s)", "warning",
       "Fernhollow : dossier indisponible (disque débranché ?)",
       "⚠ Dossier indisponible : /media/usb", false, true, "Changer de dossier…"},
      {"running", base::Result<ctlStatus>(running(2, "/photos", true)),
       "● En marche — 2 appareil(s)", "running", "Fernhollow : en marche, 2 appareil(s)",
       "Dossier : /photos", true, false, "Changer de dossier…"},
      {"running, no folder yet", base::Result<ctlStatus>(running(0, "", false)),
       "● En marche — 0 appareil(s)", "running", "Fernhollow : en marche, 0 appareil(s)",
       "Dossier : pas encore choisi", false, false, "Changer de dossier…"},
      {"two profiles", twoProfiles(), "● En marche — 1 appareil(s)", "running",
       "Alice — Fernhollow : en marche, 1 appareil(s)", "Dossier : /photos", true, false,
       "Changer de dossier…"},
  };
  // Each case gets a fresh rig, so icon and tooltip histories start empty and front() is the
  // start-up value.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.status(c.st);
    // Called directly on the test thread, without Run. The checks below expect the menu and the
    // first state to be in place when ready returns.
    r.t->ready();
    // Before the first status: the grey badge and the bare name.
    ASSERT_FALSE(r.sh.icons().empty());
    EXPECT_EQ(colorOf(r.sh.icons().front()), "idle");
    EXPECT_EQ(r.sh.tooltips().front(), "Fernhollow");

    EXPECT_EQ(r.item(r.t->state).title, c.title);
    EXPECT_FALSE(r.item(r.t->state).enabled);
    EXPECT_EQ(colorOf(r.sh.icons().back()), c.colour);
    EXPECT_EQ(r.sh.tooltip(), c.tooltip);
    // The folder line is hidden only in the no-profile case, where the case's dest is "".
    EXPECT_EQ(r.item(r.t->dest).visible, !c.dest.empty());
    if (!c.dest.empty()) {
      EXPECT_EQ(r.item(r.t->dest).title, c.dest);
    }
    EXPECT_EQ(r.item(r.t->open).enabled, c.open);
    EXPECT_EQ(r.item(r.t->adopt).visible, c.adopt);
    if (c.adopt) {
      EXPECT_EQ(r.item(r.t->adopt).title, "Utiliser ce disque pour Alice");
    }
    EXPECT_EQ(r.item(r.t->change).title, c.change);
  }
}

TEST(TrayStateTest, MenuOrderLabelsIconChangesAndLanguage) {
  rig r;
  r.status(running(2, "/photos", true));
  r.t->ready();
  std::vector<std::string> titles;
  for (const auto& m : r.sh.items())
    titles.push_back(m.separator ? "-" : m.title);
  // The two empty titles come after the folder line and before the first separator. With one
  // profile and the profile's own disk, those items have no text.
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "● En marche — 2 appareil(s)", "Dossier : /photos", "", "", "-",
                        "Ouvrir le dossier des photos", "Changer de dossier…", "Photos…",
                        "Appairer un appareil…", "Réglages…", "-", "Quitter l'icône"}));
  EXPECT_EQ(r.item(r.t->quit).tooltip, "Le service continue de recevoir les photos");
  EXPECT_EQ(r.item(r.t->pair).tooltip, "Afficher le QR code à scanner");

  // The same colour twice sets the icon once; a new colour sets it again.
  const size_t once = r.sh.icons().size();
  EXPECT_EQ(once, 2u);  // the grey one of the start, then blue
  // The same status again: the colour has not changed, so no new icon is set.
  r.t->refresh();
  EXPECT_EQ(r.sh.icons().size(), once);
  // The folder becomes unusable, and the badge turns to the warning colour.
  r.status(running(2, "/photos", false));
  r.t->refresh();
  EXPECT_EQ(r.sh.icons().size(), once + 1);
  EXPECT_EQ(colorOf(r.sh.icons().back()), "warning");

  // The profile's language relabels the menu at the next refresh; an unknown code
  // falls back to the system's language.
  {
    std::lock_guard lock(r.s->mu);
    r.s->language = "de";
  }
  r.t->refresh();
  EXPECT_EQ(r.t->lang, "de");
  EXPECT_EQ(r.item(r.t->quit).title, i18n::T("de", "Quitter l'icône"));
  EXPECT_NE(r.item(r.t->quit).title, "Quitter l'icône");
  // LC_ALL supplies the system's language for the fallback: "xx" is not known, so "it" comes from
  // "it_IT.UTF-8".
  ScopedEnv lc("LC_ALL", "it_IT.UTF-8");
  {
    std::lock_guard lock(r.s->mu);
    r.s->language = "xx";
  }
  r.t->refresh();
  EXPECT_EQ(r.t->lang, "it");
  EXPECT_EQ(r.item(r.t->settings).title, i18n::T("it", "Réglages…"));
}

TEST(TrayStateTest, SwitchingBetweenTheAccountsProfiles) {
  rig r;
  ctlStatus a = running(1, "/a", true);
  a.ProfileID = "pa";
  a.ProfileName = "A";
  a.Profiles = 3;
  ctlStatus b = a;
  b.ProfileID = "pb";
  b.ProfileName = "B";
  b.Dest = "/b";
  {
    std::lock_guard lock(r.s->mu);
    // Two profiles in the list, so the switch item names the other one. The "3" in the status is
    // not what decides the target.
    r.s->profiles = std::vector<ctlProfile>{{"pa", "A", "/a"}, {"pb", "B", "/b"}};
  }
  r.status(a);
  // Profile "pb" gets its own status entry, and the controller made by WithProfile("pb") answers
  // from it.
  r.status(b, "pb");
  r.t->ready();
  EXPECT_TRUE(r.item(r.t->switchProf).visible);
  EXPECT_EQ(r.item(r.t->switchProf).title, "Profil : A (passer à B)");
  EXPECT_EQ(r.item(r.t->switchProf).tooltip, "Passer à un autre profil de ce compte");
  EXPECT_TRUE(r.sh.tooltip().starts_with("A — ")) << r.sh.tooltip();

  // A switch queries the new profile's status exactly once and relabels the switch item so it
  // points back at A.
  r.click(r.t->switchProf);
  EXPECT_EQ(r.t->profile, "pb");
  EXPECT_EQ(r.s->count("Status@pb"), 1);
  EXPECT_EQ(r.item(r.t->switchProf).title, "Profil : B (passer à A)");
  EXPECT_EQ(r.item(r.t->dest).title, "Dossier : /b");
  EXPECT_TRUE(r.sh.tooltip().starts_with("B — ")) << r.sh.tooltip();
  // Pages open for the profile shown.
  r.click(r.t->pair);
  ASSERT_EQ(r.sh.opened().size(), 1u);
  EXPECT_TRUE(r.sh.opened()[0].starts_with("http://")) << r.sh.opened()[0];

  // One profile, or no list: no switching.
  for (auto list : {base::Result<std::vector<ctlProfile>>(std::vector<ctlProfile>{{"pa", "A", ""}}),
                    base::Result<std::vector<ctlProfile>>(base::Fail(base::New("hors service")))}) {
    {
      std::lock_guard lock(r.s->mu);
      r.s->profiles = list;
    }
    r.t->refresh();
    EXPECT_FALSE(r.item(r.t->switchProf).visible);
    EXPECT_EQ(r.t->nextProfile, "");
  }
}

// ---- dialogs -------------------------------------------------------------------------

TEST(TrayDialogTest, ChangingTheFolder) {
  const std::string title = "Dossier où Fernhollow range les photos";
  // The in-use error is wrapped with %w plus extra text. The tray must still recognise it as
  // ErrDestinationInUse after the wrapping.
  const base::Error inUse =
      base::Errorf("%w (%s)", ingest::ErrDestinationInUse(), std::string("marqué ailleurs"));
  struct {
    const char* name;
    std::vector<base::Result<std::string>> picks;
    std::vector<base::Result<void>> setDest;
    std::vector<int> answers;
    std::vector<std::string> calls;  // the SetDest calls
    std::vector<std::string> boxes;  // the texts shown
  } cases[] = {
      {"cancelled", {base::Fail(errPickCancelled())}, {}, {}, {}, {}},
      {"no chooser",
       {base::Fail(i18n::New("pas de fenêtre"))},
       {},
       {},
       {},
       {"Choix du dossier impossible : pas de fenêtre"}},
      {"chosen",
       {std::string("/new")},
       {base::Result<void>()},
       {1},
       {"SetDest(/new,plain)@"},
       {"Les photos seront désormais rangées dans :\n" + ingest::PhotosRoot("/new")}},
      {"refused",
       {std::string("/new")},
       {base::Fail(i18n::New("disque plein"))},
       {},
       {"SetDest(/new,plain)@"},
       {"Dossier non changé :\ndisque plein"}},
      {"another installation's, not taken",
       {std::string("/old")},
       {base::Fail(inUse)},
       {7},
       {"SetDest(/old,plain)@"},
       {"Ce dossier est déjà utilisé par une autre installation de Fernhollow.\n\nLe reprendre "
        "pour cet ordinateur ?"}},
      {"another installation's, taken",
       {std::string("/old")},
       {base::Fail(inUse), base::Result<void>()},
       {6, 1},
       {"SetDest(/old,plain)@", "SetDest(/old,force)@"},
       {"Ce dossier est déjà utilisé par une autre installation de Fernhollow.\n\nLe reprendre "
        "pour cet ordinateur ?",
        "Les photos seront désormais rangées dans :\n" + ingest::PhotosRoot("/old")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.status(running(1, "/photos", true));
    for (auto& p : c.picks)
      r.sh.pick(p);
    {
      std::lock_guard lock(r.s->mu);
      r.s->setDest.assign(c.setDest.begin(), c.setDest.end());
    }
    for (int a : c.answers)
      r.sh.answer({a});
    r.t->ready();
    // Counted after ready, so the difference below counts only refreshes caused by the click.
    const int statusBefore = r.s->count("Status@");
    r.click(r.t->change);
    ASSERT_EQ(r.sh.picks().size(), 1u);
    // The chooser starts at the current folder, "/photos", taken from the last status.
    EXPECT_EQ(r.sh.picks()[0], "/photos|" + title);
    std::vector<std::string> calls;
    for (const auto& call : r.s->Calls())
      if (call.starts_with("SetDest")) calls.push_back(call);
    EXPECT_EQ(calls, c.calls);
    std::vector<std::string> texts;
    for (const auto& b : r.sh.boxes())
      texts.push_back(b.text);
    EXPECT_EQ(texts, c.boxes);
    // A folder changed shows at once; nothing else refreshes before the next tick.
    const bool changed = !c.boxes.empty() && c.boxes.back().starts_with("Les photos");
    EXPECT_EQ(r.s->count("Status@") - statusBefore, changed ? 1 : 0);
  }
}

TEST(TrayDialogTest, CreatingTheFirstProfileAndAdoptingADisk) {
  {
    SCOPED_TRACE("create");
    rig r;
    ctlStatus none;
    none.Running = true;
    none.NoProfile = true;
    r.status(none);
    {
      std::lock_guard lock(r.s->mu);
      r.s->created = ctlProfile{"p9", "Principal", "/mes photos"};
    }
    r.status(running(0, "/mes photos", true), "p9");
    r.t->ready();
    // Cancel at the question: nothing is chosen.
    r.click(r.t->change);
    EXPECT_TRUE(r.sh.picks().empty());
    ASSERT_EQ(r.sh.boxes().size(), 1u);
    // No answer is queued, so the question returns 2 and the tray stops before the folder chooser.
    EXPECT_EQ(r.sh.boxes()[0].flags, kMbOKCancelQuestion);

    // The first OK answers the question again, and the second closes the confirmation shown after
    // creation. That makes three boxes in all, with the earlier cancelled question first.
    r.sh.answer({kIDOK, kIDOK});
    r.sh.pick(std::string("/mes photos"));
    r.click(r.t->change);
    // The created profile, "p9" "Principal", becomes the tray's profile, and its status entry, set
    // above, fills the menu.
    EXPECT_EQ(r.s->count("CreateProfile(,/mes photos)@"), 1);
    EXPECT_EQ(r.t->profile, "p9");
    auto boxes = r.sh.boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].text, "Profil « Principal » créé. Ses photos iront dans :\n" +
                                 ingest::PhotosRoot("/mes photos") +
                                 "\n\nAppairez maintenant votre appareil (menu « Appairer un "
                                 "appareil… »).");
    EXPECT_EQ(boxes[2].flags, kMbInformation);
    // The new profile is the one shown now.
    EXPECT_EQ(r.s->count("Status@p9"), 1);
    EXPECT_EQ(r.item(r.t->change).title, "Changer de dossier…");
    EXPECT_TRUE(r.item(r.t->open).enabled);

    // A refusal by the service is shown with its text.
    rig r2;
    r2.status(none);
    {
      std::lock_guard lock(r2.s->mu);
      r2.s->created = base::Fail(i18n::New("preuve d'écriture absente ou invalide"));
    }
    r2.sh.answer({kIDOK});
    r2.sh.pick(std::string("/ailleurs"));
    r2.t->ready();
    r2.click(r2.t->change);
    ASSERT_EQ(r2.sh.boxes().size(), 2u);
    EXPECT_EQ(r2.sh.boxes()[1].text, "Profil non créé :\npreuve d'écriture absente ou invalide");
    // A failed creation leaves the tray on the default profile.
    EXPECT_EQ(r2.t->profile, "");
  }
  {
    SCOPED_TRACE("adopt");
    rig r;
    ctlStatus st = running(0, "/media/usb", false);
    st.OtherDisk = true;
    r.status(st);
    r.t->ready();
    // 7 is not kIDYes, so the first adopt is declined and no SetDest is made. The second click,
    // answered 6, forces the plugged-in disk's path.
    r.sh.answer({7});
    r.click(r.t->adopt);
    ASSERT_EQ(r.sh.boxes().size(), 1u);
    EXPECT_EQ(r.sh.boxes()[0].text,
              "Le disque branché sur /media/usb n'est pas celui de « Alice ».\n\nL'utiliser "
              "désormais pour « Alice » ? (S'il était celui d'un autre profil, cet autre profil "
              "devra choisir un nouveau disque.)");
    EXPECT_EQ(r.s->count("SetDest"), 0);
    r.sh.answer({6});
    r.click(r.t->adopt);
    EXPECT_EQ(r.s->count("SetDest(/media/usb,force)@"), 1);
  }
}

TEST(TrayDialogTest, OpeningPagesAndFoldersAndDroppedClicks) {
  rig r;
  r.status(running(1, "/photos", true));
  // The settings server must be listening for the links it hands out to answer the curl requests
  // below.
  auto listening = r.ui->listen();
  ASSERT_TRUE(listening);
  r.t->ready();
  // The clicks happen in this order, so opened[0] is the settings page and opened[2] is the photos
  // folder under "/photos".
  for (trayItem i : {r.t->settings, r.t->photos, r.t->open})
    r.click(i);
  auto opened = r.sh.opened();
  ASSERT_EQ(opened.size(), 3u);
  // Single-use links of the embedded server: the first answers with a session.
  auto page = testutil::Run(
      {"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", opened[0]});
  EXPECT_EQ(page.out, "303") << opened[0];
  auto again = testutil::Run(
      {"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", opened[0]});
  EXPECT_NE(again.out, "303");
  EXPECT_EQ(opened[2], ingest::PhotosRoot("/photos"));

  // A target that cannot be opened: a warning record and a warning box.
  r.sh.failOpen(base::New("aucun navigateur"));
  r.click(r.t->pair);
  ASSERT_EQ(r.sh.boxes().size(), 1u);
  EXPECT_EQ(r.sh.boxes()[0].text, "Ouverture impossible : aucun navigateur");
  EXPECT_EQ(r.sh.boxes()[0].flags, kMbWarning);
  auto warned = r.rec.with("ouverture impossible");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(recorder::attr(warned[0], "cible").starts_with("http://"));

  // While a dialog is open, clicks are dropped rather than queued behind it.
  r.sh.hold(true);
  r.sh.pick(std::string("/autre"));
  {
    std::lock_guard lock(r.s->mu);
    r.s->setDest.push_back(base::Fail(base::New("non")));
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return r.t->click(r.t->change); }));
  // Two boxes: the earlier open warning plus the refusal now held open, so the task is inside act.
  ASSERT_TRUE(testutil::WaitFor([&] { return r.sh.boxes().size() == 2; }));
  // A click while the task is busy is rejected at once, not queued behind the dialog.
  EXPECT_FALSE(r.t->click(r.t->settings));
  r.sh.hold(false);
  r.idle();
  // Three pages plus the failed pairing page make 4. The rejected settings click added nothing.
  EXPECT_EQ(r.sh.opened().size(), 4u);  // nothing opened for the dropped click
}

TEST(TrayDialogTest, TicksRefreshAndQuitEndsTheLoop) {
  rig r;
  r.status(running(1, "/photos", true));
  // Set before ready starts the event task, so ticks come every 20 ms.
  r.t->tick = 20ms;
  std::thread kit([&] {
    // Run drives the tray as the kit would: ready in its own thread, clicks handed to tray::click.
    auto ran = r.sh.Run([&] { r.t->ready(); }, [&](trayItem i) { (void)r.t->click(i); });
    EXPECT_TRUE(ran);
  });
  // At least four status queries: ready's first one plus ticks, so the task refreshes without any
  // click.
  ASSERT_TRUE(testutil::WaitFor([&] { return r.s->count("Status@") >= 4; }));
  r.status(running(1, "/photos", false));
  ASSERT_TRUE(testutil::WaitFor([&] { return colorOf(r.sh.icons().back()) == "warning"; }));
  // Clicked until taken. Quit ends Run and the kit thread, without asking for a relaunch.
  ASSERT_TRUE(testutil::WaitFor([&] { return r.t->click(r.t->quit); }));
  kit.join();
  EXPECT_EQ(r.sh.quits(), 1);
  EXPECT_FALSE(r.t->relaunch);
}

// ---- single instance and log ---------------------------------------------------------

TEST(TrayProcessTest, OneTrayPerSessionAndItsLog) {
  base::TempDir run;
  // On POSIX the session lock file lives in XDG_RUNTIME_DIR, so this test gets a lock of its own.
  ScopedEnv rt("XDG_RUNTIME_DIR", run.path());
  auto first = singleInstance();
  ASSERT_TRUE(first) << first.error().text();
  // A second one waits, trying again, then gives up.
  const auto start = std::chrono::steady_clock::now();
  // 300 ms of waiting, retried every 50 ms. The first holder keeps the lock, so this attempt
  // fails, and only after the whole wait.
  auto second = singleInstance(trySessionLock, 300ms, 50ms);
  EXPECT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // One that is released while the next waits lets it in.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    (*first)();
  });
  auto third = singleInstance(trySessionLock, 5s, 50ms);
  later.join();
  ASSERT_TRUE(third);
  // Released once only: calling again does not free the lock the next holder took.
  (*first)();
  // A zero wait still makes one attempt. The lock is held by the third taker, so it fails even
  // though the first release was called again.
  EXPECT_FALSE(singleInstance(trySessionLock, 0ms, 10ms));
  (*third)();
  (*third)();
  // The third release was called twice. One release freed the lock, so this attempt succeeds.
  auto fourth = singleInstance(trySessionLock, 0ms, 10ms);
  ASSERT_TRUE(fourth);
  (*fourth)();

  // Any failure other than a lock held elsewhere is given at once.
  int tries = 0;
  auto broken = singleInstance(
      [&] {
        ++tries;
        // busy is false, so the error is not a lock held elsewhere and singleInstance returns it
        // after the first attempt despite the 5 s wait.
        return lockTry{{}, false, base::New("refusé")};
      },
      5s, 10ms);
  EXPECT_FALSE(broken);
  EXPECT_EQ(tries, 1);

  // The log goes to the stream and to tray.log in the cache folder.
  base::TempDir cache;
  base::StringWriter err;
  trayLog tl = trayLogger(err, cache.path());
  tl.log.Info("icône déjà affichée");
  // Closing flushes and closes the file, so the read below sees the record.
  tl.close();
  EXPECT_NE(err.str().find(i18n::D("icône déjà affichée")), std::string::npos) << err.str();
  auto file = base::ReadFile(cache.Join("QuillBrook/tray.log"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(i18n::D("icône déjà affichée")), std::string::npos);
  base::StringWriter err2;
  // With no cache folder there is no file, but records still reach the error stream.
  trayLog none = trayLogger(err2, "");
  none.log.Info("icône déjà affichée");
  none.close();
  EXPECT_FALSE(err2.str().empty());
}

// ---- relaunch ------------------------------------------------------------------------

TEST(TrayRelaunchTest, SerialsAndProgramPaths) {
  struct {
    std::string a, b;
    bool want;
  } serials[] = {{"171", "170", true},
                 {"170", "170", false},
                 {"abc", "170", false},
                 {"", "170", false},
                 {"170", "", false},
                 {"9223372036854775807", "1", true},
                 {"99999999999999999999", "1", false}};
  for (const auto& c : serials)
    EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(withoutOld("C:\\P\\quillbrook-tray.exe.old"), "C:\\P\\quillbrook-tray.exe");
  EXPECT_EQ(withoutOld("/p/quillbrook"), "/p/quillbrook");
  // The key ignores the folder and the case of the name, and uses a fixed platform prefix; even a
  // file name without ".exe" gives the same key.
  EXPECT_EQ(trayManifestKey("C:/P/QuillBrook-Tray.EXE"), "windows-amd64/quillbrook-tray.exe");
  EXPECT_EQ(trayManifestKey("/p/quillbrook-tray"), "windows-amd64/quillbrook-tray.exe");

  base::TempDir bin;
  std::string exe = bin.Join("quillbrook-tray.exe");
  ASSERT_TRUE(base::WriteFile(exe, "tray"));
  // File times are given in nanoseconds: 1700000000 seconds times 10^9.
  ASSERT_TRUE(base::SetFileTimes(exe, 0, int64_t{1700000000} * 1000000000));
  trayProgram prog;
  // The running program is reported under its ".old" name, but the stamp is read from the path
  // without ".old", where the new file sits.
  prog.executable = [&]() -> base::Result<std::string> { return exe + ".old"; };
  EXPECT_EQ(exeStamp(prog).Unix(), 1700000000);
  prog.executable = [&]() -> base::Result<std::string> { return bin.Join("absent"); };
  // A file that cannot be read gives a zero time, not an error.
  EXPECT_TRUE(exeStamp(prog).IsZero());
}

// A tray program file and what the relaunch did with it.
struct relaunchRig {
  base::TempDir bin;
  std::string exe;
  // For example "/tmp/x/quillbrook-tray.exe tray | QUILLBROOK_TRAY_RELAUNCHED=170"; the env part
  // is empty when no marker is passed.
  std::vector<std::string> started;  // "path args... | env..."
  base::Error startErr;
  int released = 0;

  explicit relaunchRig(std::string name) : exe(bin.Join(name)) {
    EXPECT_TRUE(base::WriteFile(exe, "program", 0755));
    stamp(1700000000);
  }
  void stamp(int64_t sec) { EXPECT_TRUE(base::SetFileTimes(exe, 0, sec * 1000000000)); }
  trayProgram program(std::string serial, std::string from = "") {
    trayProgram p;
    // Reported as ".old" so that exeStamp and the relaunch both act on exe itself.
    p.executable = [this]() -> base::Result<std::string> { return exe + ".old"; };
    p.start = [this](const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) -> base::Result<void> {
      // Checks the order that startNewVersion must keep: the lock is released exactly once before
      // the successor starts.
      EXPECT_EQ(released, 1) << "the lock must be free before the successor starts";
      std::string line = path;
      for (const auto& a : args)
        line += " " + a;
      line += " |";
      for (const auto& e : env)
        line += " " + e;
      started.push_back(line);
      if (startErr) return base::Fail(startErr);
      return {};
    };
    // Updates are disabled, so these tray tests never reach the network. TrayUpdateTest puts back
    // a real client.
    p.updater = [] { return base::Result<update::Client>(base::Fail(update::ErrDisabled())); };
    p.serial = std::move(serial);
    p.relaunchedFrom = std::move(from);
    return p;
  }
};

TEST(TrayRelaunchTest, ReplacedProgramAndMainProgramUpdates) {
  {
    SCOPED_TRACE("replaced program file");
    relaunchRig x("quillbrook-tray.exe");
    rig r(x.program("170"));
    // Taken once here, as the command does at start. A later change of the file's time is what
    // counts as a replaced program.
    r.t->exeStampAtStart = exeStamp(x.program("170"));
    r.status(running(1, "/photos", true));
    r.t->ready();
    EXPECT_FALSE(r.t->relaunch);
    // 100 s later than the stamp at start, so refresh sees a new file.
    x.stamp(1700000100);
    const int before = r.s->count("Status@");
    r.t->refresh();
    EXPECT_TRUE(r.t->relaunch);
    EXPECT_EQ(r.sh.quits(), 1);
    EXPECT_EQ(r.s->count("Status@"), before);  // the rest of the refresh is skipped
    EXPECT_EQ(r.rec.count("binaire de l'icône remplacé : relance"), 1u);
    r.t->startNewVersion([&] { ++x.released; });
    ASSERT_EQ(x.started.size(), 1u);
    EXPECT_EQ(x.started[0], x.exe + " tray |");  // no marker: not an update relaunch
  }
  {
    // exeStampAtStart stays zero, so a changed file alone does not relaunch.
    SCOPED_TRACE("no stamp at start");
    relaunchRig x("quillbrook-tray.exe");
    rig r(x.program("170"));
    r.status(running(1, "/photos", true));
    r.t->ready();
    x.stamp(1700000100);
    r.t->refresh();
    EXPECT_FALSE(r.t->relaunch);
  }
  {
    // The main program that the service did not replace: a newer service serial must
    // not make it start the same build again (and again).
    SCOPED_TRACE("main program not replaced");
    // The main program, not the tray's own file: serial 171 triggers the update check, but the
    // stamp is unchanged, so there is no relaunch yet, only updateTried is set.
    relaunchRig x("quillbrook.exe");
    rig r(x.program("170"));
    r.t->exeStampAtStart = exeStamp(x.program("170"));
    ctlStatus st = running(1, "/photos", true);
    st.Serial = "171";
    r.status(st);
    r.t->ready();
    EXPECT_FALSE(r.t->relaunch);
    EXPECT_FALSE(r.t->updateTried.IsZero());
    // Replaced afterwards: the next refresh relaunches.
    x.stamp(1700000200);
    r.t->refresh();
    EXPECT_TRUE(r.t->relaunch);
  }
  {
    // No stamp at start, so a newer service serial alone relaunches, and this counts as an update
    // relaunch.
    SCOPED_TRACE("main program whose stamp cannot be read");
    relaunchRig x("quillbrook.exe");
    rig r(x.program("170"));
    ctlStatus st = running(1, "/photos", true);
    st.Serial = "171";
    r.status(st);
    r.t->ready();
    EXPECT_TRUE(r.t->relaunch);
    EXPECT_TRUE(r.t->relaunchForUpdate());
    EXPECT_EQ(r.rec.count("nouvelle version installée : relance de l'icône"), 1u);
    // The start fails: the relaunch is still recorded as one start, and an error record is logged.
    x.startErr = base::New("accès refusé");
    r.t->startNewVersion([&] { ++x.released; });
    ASSERT_EQ(x.started.size(), 1u);
    // The update marker carries this build's serial, 170, so a successor that is no newer does not
    // relaunch again.
    EXPECT_EQ(x.started[0], x.exe + " tray | QUILLBROOK_TRAY_RELAUNCHED=170");
    EXPECT_EQ(r.rec.count("relance de l'icône impossible"), 1u);
  }
  {
    SCOPED_TRACE("no update check without a profile, nor for an older service");
    relaunchRig x("quillbrook.exe");
    rig r(x.program("170"));
    ctlStatus st;
    st.Running = true;
    st.NoProfile = true;
    st.Serial = "171";
    r.status(st);
    // With no profile, a newer serial does not start the check. The later status with 169 is older
    // than 170, so the check is skipped again.
    r.t->ready();
    EXPECT_FALSE(r.t->relaunch);
    EXPECT_TRUE(r.t->updateTried.IsZero());
    st = running(1, "/photos", true);
    st.Serial = "169";
    r.status(st);
    r.t->refresh();
    EXPECT_TRUE(r.t->updateTried.IsZero());
  }
}

// The companion program against a manifest signed for the test and served on
// 127.0.0.1.
class TrayUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PROGRAM("openssl");
    QB_REQUIRE_PROGRAM("python3");
    std::string pem = keys_.Join("release.pem");
    // A fresh Ed25519 key signs this test's manifests.
    ASSERT_EQ(testutil::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem}).exit_code,
              0);
    auto der = testutil::Run({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"});
    // The last 32 bytes of the DER public key are the raw Ed25519 key that the overridden build
    // trusts.
    ASSERT_GE(der.out.size(), 32u);
    pem_ = pem;
    server_ = httpclient::testpeers::StartFileServer(www_.path());
    ASSERT_TRUE(server_);
    // Makes this process a build with serial 170 whose updates come from the local file server and
    // are checked against the test key.
    build_.emplace(
        version::Settings{"abcdef1", "170", "http://127.0.0.1:" + std::to_string(server_->port),
                          base::Base64Encode(der.out.substr(der.out.size() - 32)), "2m"});
  }
  // A release listing the tray under its key with the given bytes.
  void publish(int64_t serial, const std::string& trayBytes) {
    base::Json j = {{"serial", serial}, {"version", "1.2." + std::to_string(serial)}};
    j["files"] = base::Json::object();
    j["files"]["windows-amd64/quillbrook-tray.exe"] = {
        {"sha256", base::Sha256Hex(trayBytes)}, {"size", static_cast<int64_t>(trayBytes.size())}};
    std::string m = www_.Join("manifest.json");
    ASSERT_TRUE(base::WriteFile(m, base::DumpJSON(j)));
    // Signs the manifest file's raw bytes, and the signature is served next to it.
    auto r = testutil::Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem_, "-in", m,
                            "-out", www_.Join("manifest.json.sig")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // A refresh of a tray of this build whose service reports serial 171.
  bool relaunches(relaunchRig& x, std::string from = "", recorder* logs = nullptr) {
    trayProgram p = x.program("170", std::move(from));
    // The real update client of the overridden build, not the disabled one from relaunchRig.
    p.updater = [] { return update::Default(""); };
    rig r(p);
    r.t->exeStampAtStart = exeStamp(p);
    ctlStatus st = running(1, "/photos", true);
    st.Serial = "171";
    r.status(st);
    r.t->ready();
    // Copies the records before the rig is destroyed, so the caller can count them.
    if (logs) *logs = r.rec;
    return r.t->relaunch;
  }

  base::TempDir keys_, www_;
  std::string pem_;
  std::unique_ptr<httpclient::testpeers::Process> server_;
  std::optional<version::ScopedOverride> build_;
};

TEST_F(TrayUpdateTest, CompanionRelaunchesOnlyForItsNewFileInPlace) {
  relaunchRig x("quillbrook-tray.exe");
  ASSERT_TRUE(base::WriteFile(x.exe, "tray 171", 0755));
  x.stamp(1700000000);
  // Newer, listing this very file: the new build is in place.
  publish(171, "tray 171");
  EXPECT_TRUE(relaunches(x));
  // Newer, but the file on disk is not that build yet.
  publish(171, "another tray");
  EXPECT_FALSE(relaunches(x));
  // Not newer than this build.
  publish(170, "tray 171");
  EXPECT_FALSE(relaunches(x));
  // The server cannot be reached: an info record, no relaunch.
  server_.reset();
  recorder logs;
  EXPECT_FALSE(relaunches(x, "", &logs));
  EXPECT_EQ(logs.count("vérification de la version de l'icône impossible pour l'instant"), 1u);
}

TEST_F(TrayUpdateTest, ASuccessorThatIsNoNewerDoesNotRelaunchAgain) {
  relaunchRig x("quillbrook-tray.exe");
  ASSERT_TRUE(base::WriteFile(x.exe, "tray 171", 0755));
  x.stamp(1700000000);
  publish(171, "tray 171");
  // The file matches the newer manifest, yet it carries this build's serial (a file
  // left unchanged between releases): the first tray relaunches once, its successor,
  // started with the marker, finds itself no newer and stays.
  recorder logs;
  // The marker says the previous tray was 170, the same as this build, so it was already
  // relaunched once and stays, even though the manifest matches.
  EXPECT_FALSE(relaunches(x, "170", &logs));
  EXPECT_EQ(logs.count("relance sans nouvelle version : l'icône garde la sienne"), 1u);
  // A successor that is newer than the tray that started it may relaunch again.
  EXPECT_TRUE(relaunches(x, "169"));
}

// ---- the command ---------------------------------------------------------------------

#ifndef _WIN32
// An agent whose main profile belongs to this test's account, serving the per-user
// channel on a socket of the test's own.
struct service {
  base::TempDir dir;
  // The agent's state lives under the test's own folder, in "etat".
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  std::string sock = dir.Join("run/user.sock");
  std::shared_ptr<adminTransport> transport = unixUserTransport(sock);
  std::optional<std::pair<base::Context, base::CancelFunc>> ctx;
  std::thread server;
  recorder logs;

  service() {
    EXPECT_TRUE(base::Chmod(dir.path(), 0755));
    EXPECT_TRUE(p.MkdirAll());
    auto cfg = config::LoadOrCreate(p.config);
    EXPECT_TRUE(cfg);
    // The main profile is tied to this test's account, so the per-user channel lets this account
    // in.
    cfg->target_user_sid = "S-1-22-1-" + std::to_string(::getuid());
    cfg->dest_dir = dir.Join("photos");
    EXPECT_TRUE(base::MkdirAll(cfg->dest_dir, 0755));
    // Prepares the folder as this agent's destination, so statuses report it as usable.
    EXPECT_TRUE(ingest::InitDestination(cfg->dest_dir, cfg->agent_id, false));
    EXPECT_TRUE(config::Save(p.config, *cfg));
    start();
  }
  ~service() { stop(); }
  void start() {
    ctx = base::WithCancel(base::Context::Background());
    // Serves the per-user channel until the context is cancelled.
    server = std::thread(
        [this, c = ctx->first] { (void)serveUserOn(c, *transport, p, logs.logger(), {}); });
    // Waits for the socket, so the tray never dials before the service exists.
    EXPECT_TRUE(testutil::WaitFor([&] { return base::Exists(sock); }));
  }
  void stop() {
    if (!ctx) return;
    // Cancelling ends serveUserOn. Removing the socket afterwards means the tray sees a stopped
    // service, not a stale file.
    ctx->second();
    server.join();
    ctx.reset();
    (void)base::Remove(sock);
  }
};

#endif

// A transport whose every call is refused as the pipe refuses an account.
class refusingTransport final : public adminTransport {
 public:
  base::Result<std::unique_ptr<adminListener>> Listen() override {
    // EACCES, as when the channel refuses an account.
    return base::Fail(base::Errno(EACCES));
  }
  base::Result<std::unique_ptr<adminConn>> Dial(base::Duration) override {
    return base::Fail(base::Errno(EACCES));
  }
};

TEST(TrayCommandTest, UsageNoTrayAndRefusals) {
  base::StringWriter out, err;
  // An extra word is a usage error: exit 2 and the usage text on err.
  EXPECT_EQ(cmdTray({"extra"}, out, err), 2);
  EXPECT_NE(err.str().find("tray [--state-dir DIR] [--open pair|settings|photos]"),
            std::string::npos)
      << err.str();
  // The same through the command table, by its word.
  base::StringWriter errTable;
  EXPECT_EQ(run({"tray", "extra"}, out, errTable), 2);
  EXPECT_NE(errTable.str().find("tray [--state-dir DIR]"), std::string::npos) << errTable.str();
  // Windows always has a notification area (the system's kit would show the real icon
  // and stay): only a desktop without one answers so.
  if (!testutil::kWindows) {
    base::StringWriter err2;
    // On POSIX, systemTrayKit gives null, so the command fails with exit 1 and the
    // no-notification-area error.
    EXPECT_EQ(cmdTray({"--open", "pair"}, out, err2), 1);
    EXPECT_NE(err2.str().find("tray : "), std::string::npos) << err2.str();
    EXPECT_NE(err2.str().find(i18n::D("pas de zone de notification sur ce système")),
              std::string::npos)
        << err2.str();
  }

  base::TempDir run;
  ScopedEnv rt("XDG_RUNTIME_DIR", run.path());
  // Unsets the state-folder override so the command goes through the channel, not a folder.
  ScopedEnv sd("QUILLBROOK_STATE_DIR", std::nullopt);
  int kits = 0;
  trayHost host;
  host.kit = [&] {
    ++kits;
    return std::make_unique<fakeShell>();
  };
  // Another tray holds the lock: an info record, exit 0, no icon.
  host.lock = [] { return singleInstance(trySessionLock, 100ms, 20ms); };
  auto held = singleInstance();
  ASSERT_TRUE(held);
  base::StringWriter err3;
  // Another tray holds the lock: exit 0, an info record, and no icon.
  EXPECT_EQ(cmdTrayWith(host, {}, out, err3), 0);
  EXPECT_NE(err3.str().find(i18n::D("icône déjà affichée")), std::string::npos) << err3.str();
  (*held)();
  // The service refuses the account.
  host.transport = std::make_shared<refusingTransport>();
  base::StringWriter err4;
  // A refused account is not an error: exit 0 and an info record, without an icon.
  EXPECT_EQ(cmdTrayWith(host, {}, out, err4), 0);
  EXPECT_NE(err4.str().find(i18n::D("compte sans accès à Fernhollow : pas d'icône")),
            std::string::npos)
      << err4.str();
  // And the lock was let go on the way out (taken back here, and let go again: on
  // Windows it is the session's, not this test's folder's).
  auto after = singleInstance(trySessionLock, 0ms, 10ms);
  ASSERT_TRUE(after);
  (*after)();
}

TEST(TrayCommandTest, IconFollowsTheServiceThroughTheChannel) {
#ifdef _WIN32
  GTEST_SKIP() << "the service here serves the per-user channel on a Unix socket (the named "
                  "pipe form is agentpipes_windows_test's)";
#else
  QB_REQUIRE_PROGRAM("curl");
  base::TempDir run, cache;
  ScopedEnv rt("XDG_RUNTIME_DIR", run.path());
  ScopedEnv lc("LC_ALL", "fr_FR.UTF-8");
  ScopedEnv sd("QUILLBROOK_STATE_DIR", std::nullopt);
  service svc;
  auto kept = std::make_shared<fakeShell>();
  fakeShell* shell = kept.get();
  trayHost host;
  host.kit = [&] { return std::make_unique<proxyShell>(kept); };
  host.lock = [] { return singleInstance(); };
  host.transport = svc.transport;
  host.cacheDir = cache.path();
  host.tick = 50ms;
  host.program.serial = std::string(version::Serial());
  // The program path cannot be found, so the start stamp is zero and a changed file never
  // relaunches this tray.
  host.program.executable = [] { return base::Result<std::string>(base::Fail(base::New("?"))); };

  base::StringWriter out, err;
  int code = -1;
  // The command blocks in Run until Quit, so it runs on a thread of its own.
  std::thread cmd([&] { code = cmdTrayWith(host, {"--open", "pair"}, out, err); });
  ASSERT_TRUE(
      testutil::WaitFor([&] { return shell->running() && shell->find("Quitter l'icône") >= 0; }));
  // Item 0 is the state line, the first item the tray adds.
  auto stateTitle = [&] { return shell->item(0).title; };
  // The tooltip is set last in a refresh: once it reads the state, all of it shows.
  auto shows = [&](std::string_view tip) {
    return testutil::WaitFor([&] { return shell->tooltip().starts_with(tip); });
  };
  // Running, the folder usable, no phone yet: blue.
  ASSERT_TRUE(shows("Fernhollow : en marche, 0 appareil(s)")) << shell->tooltip();
  EXPECT_EQ(stateTitle(), "● En marche — 0 appareil(s)");
  EXPECT_EQ(colorOf(shell->icons().back()), "running");
  // The pairing page asked at start opened through a live single-use link.
  ASSERT_TRUE(testutil::WaitFor([&] { return !shell->opened().empty(); }));
  auto page = testutil::Run({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w",
                             "%{http_code}", shell->opened()[0]});
  EXPECT_EQ(page.out, "303") << shell->opened()[0];

  // The service stops: grey, "stopped".
  svc.stop();
  ASSERT_TRUE(shows("Fernhollow : arrêté")) << shell->tooltip();
  EXPECT_EQ(stateTitle(), "● Service arrêté");
  EXPECT_EQ(colorOf(shell->icons().back()), "idle");

  // It comes back with a configuration it cannot read: amber, the error in the tooltip.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(svc.p.config, "agent.json"), "{cassé"));
  svc.start();
  ASSERT_TRUE(testutil::WaitFor([&] {
    // Waits for the failed status to replace the stopped one, not for the stopped tooltip still
    // shown.
    return stateTitle() == "État indisponible" && shell->tooltip() != "Fernhollow : arrêté";
  })) << stateTitle();
  EXPECT_TRUE(shows("Fernhollow : ")) << shell->tooltip();
  EXPECT_EQ(colorOf(shell->icons().back()), "warning");

  // Quit: the loop ends, the command returns 0 and lets the lock go.
  trayItem quit = shell->find("Quitter l'icône");
  ASSERT_TRUE(testutil::WaitFor([&] {
    // Clicks are dropped while the task is busy, so the click is repeated until Quit has been
    // called.
    shell->clickItem(quit);
    return shell->quits() > 0;
  }));
  cmd.join();
  EXPECT_EQ(code, 0) << err.str();
  // The command released the session lock on its way out.
  EXPECT_TRUE(singleInstance(trySessionLock, 0ms, 10ms));
  auto log = base::ReadFile(cache.Join("QuillBrook/tray.log"));
  EXPECT_TRUE(log);
#endif
}

TEST(TrayCommandTest, RelaunchStartsTheSuccessorOnceAfterTheLockIsFree) {
  base::TempDir run;
  ScopedEnv rt("XDG_RUNTIME_DIR", run.path());
  ScopedEnv lc("LC_ALL", "fr_FR.UTF-8");
  base::TempDir state;
  relaunchRig x("quillbrook-tray.exe");
  auto kept = std::make_shared<fakeShell>();
  fakeShell* shell = kept.get();
  trayHost host;
  host.kit = [&] { return std::make_unique<proxyShell>(kept); };
  // Wraps the real lock's release so the test can count releases, and startNewVersion can check
  // that the lock is free before the start.
  host.lock = [&]() -> base::Result<releaseFunc> {
    auto l = singleInstance(trySessionLock, 0ms, 10ms);
    if (!l) return l;
    return releaseFunc([&x, f = *l] {
      ++x.released;
      f();
    });
  };
  host.tick = 30ms;
  host.program = x.program("170");
  base::StringWriter out, err;
  int code = -1;
  // With an override folder the tray works on it directly (no channel, no service).
  std::thread cmd([&] { code = cmdTrayWith(host, {"--state-dir", state.path()}, out, err); });
  ASSERT_TRUE(
      testutil::WaitFor([&] { return shell->running() && shell->find("Quitter l'icône") >= 0; }));
  // A new time on the program file. The next 30 ms tick sees it, quits the loop and starts the
  // successor, with no click needed.
  x.stamp(1700000500);  // the program file is replaced
  cmd.join();
  EXPECT_EQ(code, 0) << err.str();
  ASSERT_EQ(x.started.size(), 1u);
  EXPECT_EQ(x.started[0], x.exe + " tray |");
  // Released exactly once, even though the relaunch and the command's exit path both let go of the
  // lock.
  EXPECT_EQ(x.released, 1);
  EXPECT_TRUE(singleInstance(trySessionLock, 0ms, 10ms));
}

}  // namespace
}  // namespace agent
