// The settings page's form actions, driven through the server as a browser posts them:
// a recording controller shows what each action asked of the agent, the session shows
// its one-time message and the redirect the tab; the recovery key and the pairing QR
// come from the real controller and are opened by age and zbarimg.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "agent/consolefront.h"
#include "agent/consolepw.h"
#include "agent/controller.h"
#include "agent/dsmsetup.h"
#include "agent/fakectl_test.h"
#include "agent/folderchooser.h"
#include "agent/host/shell.h"
#include "agent/logrecorder_test.h"
#include "agent/pages.h"
#include "agent/qrcode_test.h"
#include "agent/runagent.h"
#include "agent/settings.h"
#include "agent/terminal_test.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "testutil/testutil.h"

namespace agent {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using namespace std::chrono_literals;

constexpr const char* kActionsAddr = "127.0.0.1:47998";

bool has(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// What the recording controllers answer, and every operation they were asked for as
// "Op(arg,arg)@profile".
struct actState {
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, base::Error, std::less<>> errs;  // by operation; absent: success
  std::map<std::string, int64_t, std::less<>> counts;    // of Resend, TrashConfirm, TrashRestore
  std::string backup = "-----BEGIN AGE ENCRYPTED FILE-----\nfichier\n";
  ctlProfile created{"new-id", "Anne", "/anne"};
  std::string made;                // what Mkdir creates
  std::deque<ctlStatus> statuses;  // Status answers in turn, the last one kept
  dsmSetupResult setup;
  bool admin = false;

  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
};

class recCtl : public fakeController {
 public:
  recCtl(std::shared_ptr<fakeState> f, std::shared_ptr<actState> a, std::string profile = "")
      : fakeController(f, profile),
        f_(std::move(f)),
        a_(std::move(a)),
        profile_(std::move(profile)) {}

  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override {
    if (auto r = done("CreateProfile", {name, folder}); !r) return std::unexpected(r.error());
    std::lock_guard lock(a_->mu);
    return a_->created;
  }
  ctlBackup ExportKey(std::string_view pass) const override {
    auto r = done("ExportKey", {pass});
    std::lock_guard lock(a_->mu);
    return r ? ctlBackup{a_->backup, nullptr} : ctlBackup{"", r.error()};
  }
  base::Result<void> MoveAck() const override { return done("MoveAck", {}); }
  base::Result<void> MoveRetry() const override { return done("MoveRetry", {}); }
  base::Result<void> MoveTo(std::string_view f, bool del) const override {
    return done("MoveTo", {f, del ? "1" : "0"});
  }
  base::Result<ctlPairing> Pair() const override {
    if (auto r = done("Pair", {}); !r) return std::unexpected(r.error());
    std::lock_guard lock(f_->mu);
    return f_->pairing;
  }
  base::Result<void> RelayActivate(std::string_view email, std::string_view pw) const override {
    return done("RelayActivate", {email, pw});
  }
  base::Result<void> RelayCheck() const override { return done("RelayCheck", {}); }
  base::Result<void> RelayDisconnect() const override { return done("RelayDisconnect", {}); }
  base::Result<void> RenameDevice(std::string_view d, std::string_view n) const override {
    return done("RenameDevice", {d, n});
  }
  ctlCount Resend(std::string_view d) const override { return counted("Resend", {d}); }
  base::Result<void> Revoke(std::string_view d) const override { return done("Revoke", {d}); }
  base::Result<void> SetCanView(std::string_view d, bool on) const override {
    return done("SetCanView", {d, on ? "1" : "0"});
  }
  base::Result<void> SetConsolePassword(std::string_view pw) const override {
    return done("SetConsolePassword", {pw});
  }
  base::Result<void> SetDest(std::string_view f, bool force) const override {
    return done("SetDest", {f, force ? "1" : "0"});
  }
  base::Result<void> SetLanguage(std::string_view code) const override {
    auto r = done("SetLanguage", {code});
    if (r) {
      std::lock_guard lock(f_->mu);
      f_->language = std::string(code);
    }
    return r;
  }
  base::Result<ctlStatus> Status() const override {
    {
      std::lock_guard lock(a_->mu);
      if (!a_->statuses.empty()) {
        ctlStatus st = a_->statuses.front();
        if (a_->statuses.size() > 1) a_->statuses.pop_front();
        return st;
      }
    }
    return fakeController::Status();
  }
  ctlCount TrashConfirm(bool yes) const override {
    return counted("TrashConfirm", {yes ? "1" : "0"});
  }
  ctlCount TrashRestore(std::string_view id) const override {
    return counted("TrashRestore", {id});
  }
  controllerPtr WithProfile(std::string_view p) const override { return make(std::string(p)); }

 protected:
  virtual controllerPtr make(std::string profile) const {
    return std::make_shared<recCtl>(f_, a_, std::move(profile));
  }
  base::Result<void> done(std::string_view op, std::initializer_list<std::string_view> args) const {
    std::string call(op);
    call += "(";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) call += ",";
      call += *(args.begin() + i);
    }
    call += ")@" + profile_;
    std::lock_guard lock(a_->mu);
    a_->log.push_back(std::move(call));
    auto e = a_->errs.find(op);
    if (e != a_->errs.end()) return std::unexpected(e->second);
    return {};
  }
  ctlCount counted(std::string_view op, std::initializer_list<std::string_view> args) const {
    auto r = done(op, args);
    std::lock_guard lock(a_->mu);
    auto c = a_->counts.find(op);
    return {c == a_->counts.end() ? 0 : c->second, r ? nullptr : r.error()};
  }

  std::shared_ptr<fakeState> f_;
  std::shared_ptr<actState> a_;
  std::string profile_;
};

// The controller of a remote session: it offers the in-page folder chooser.
class chooserCtl : public recCtl, public folderBrowser {
 public:
  using recCtl::recCtl;
  folderList Browse(std::string_view) const override { return {}; }
  base::Result<std::string> Mkdir(std::string_view parent, std::string_view name) const override {
    if (auto r = done("Mkdir", {parent, name}); !r) return std::unexpected(r.error());
    std::lock_guard lock(a_->mu);
    return a_->made;
  }

 protected:
  controllerPtr make(std::string profile) const override {
    return std::make_shared<chooserCtl>(f_, a_, std::move(profile));
  }
};

// A DSM account's controller: the chooser and the setup wizard.
class setupCtl : public chooserCtl, public dsmSetupper {
 public:
  using chooserCtl::chooserCtl;
  dsmSetupResult Setup(std::string_view root, bool autoProfiles, bool priv,
                       const std::vector<std::string>& accounts) const override {
    std::string list;
    for (auto& acc : accounts)
      list += (list.empty() ? "" : ";") + acc;
    auto r = done("Setup", {root, autoProfiles ? "1" : "0", priv ? "1" : "0", list});
    std::lock_guard lock(a_->mu);
    dsmSetupResult out = a_->setup;
    if (!r) out.Err = r.error();
    return out;
  }
  std::optional<dsmWizard> Wizard(std::string_view) const override { return std::nullopt; }
  bool isAdmin() const override {
    std::lock_guard lock(a_->mu);
    return a_->admin;
  }

 protected:
  controllerPtr make(std::string profile) const override {
    return std::make_shared<setupCtl>(f_, a_, std::move(profile));
  }
};

// A console front that hands every request to the settings routes and counts the
// sessions it was asked to re-bind.
class passFront : public consoleFront {
 public:
  void serve(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r) override {
    auto [id, sess] = s.session(r);
    if (!sess) return httpserver::Error(w, "no session", 401);
    s.handle(w, r, id, sess, "https://" + r.host);
  }
  void refresh(settingsServer&, const sessionPtr& sess) override {
    std::lock_guard lock(mu);
    refreshed.push_back(sess);
  }
  std::mutex mu;
  std::vector<sessionPtr> refreshed;
};

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = std::make_shared<fakeState>();
    a = std::make_shared<actState>();
    f->profiles = {{"main-id", "Principal", "/photos"}, {"p2-id", "Anne", "/anne"}};
    start(std::make_shared<recCtl>(f, a));
  }

  // A local server on ctl, with a signed-in session on profile.
  void start(controllerPtr ctl, std::string_view profile = "") {
    srv = newSettingsServer(std::move(ctl), logs.logger());
    srv->addr = kActionsAddr;
    srv->pick = nullptr;
    srv->relayPause = 1ms;
    auto r = Request::Make("GET", srv->EntryURLFor("", profile).substr(7 + strlen(kActionsAddr)));
    r->host = kActionsAddr;
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    std::string set = w.headers().Get("Set-Cookie");
    cookie = set.substr(kSessionCookie.size() + 1, 48);
    sess = srv->session(*request("GET", "/", "")).second;
    ASSERT_TRUE(sess);
    a->take();
  }

  std::unique_ptr<Request> request(std::string_view method, std::string_view target,
                                   std::string body, std::string_view lang = "fr-FR,fr") {
    auto r = Request::Make(std::string(method), std::string(target), std::move(body));
    EXPECT_TRUE(r.has_value());
    auto out = std::make_unique<Request>(std::move(*r));
    out->host = srv->console ? "nas.example:47822" : kActionsAddr;
    out->header.Set("Host", out->host);
    out->header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    out->header.Set("Accept-Language", std::string(lang));
    out->header.Set("Content-Type", "application/x-www-form-urlencoded");
    return out;
  }

  // Posts a form (the session's token added) to path.
  ResponseRecorder post(std::string_view path, std::string_view form = "",
                        std::string_view lang = "fr-FR,fr") {
    std::string body = "csrf=" + csrf();
    if (!form.empty()) body += "&" + std::string(form);
    auto r = request("POST", path, body, lang);
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    return w;
  }

  std::string csrf() {
    std::lock_guard lock(srv->mu);
    return sess->csrf;
  }
  // The one-time message and whether it reads as success; clears it as a page would.
  std::pair<std::string, bool> flash() {
    std::lock_guard lock(srv->mu);
    return {std::exchange(sess->flash, ""), sess->flashOK};
  }
  std::string field(std::string settingsSession::*m) {
    std::lock_guard lock(srv->mu);
    return (*sess).*m;
  }
  void setField(std::string settingsSession::*m, std::string v) {
    std::lock_guard lock(srv->mu);
    (*sess).*m = std::move(v);
  }

  std::shared_ptr<fakeState> f;
  std::shared_ptr<actState> a;
  testing::recorder logs;
  std::shared_ptr<settingsServer> srv;
  std::string cookie;
  sessionPtr sess;
};

const std::string kErr = "pas encore disponible dans cette version";

// Every action that asks one operation of the controller: what it passed on, the
// message on success and on failure, and the tab the browser is sent back to.
TEST_F(ActionsTest, EachActionItsCallMessageAndTab) {
  struct Case {
    const char* path;
    const char* form;
    const char* op;    // the operation a failure is set up for
    const char* call;  // as recorded
    const char* ok;    // the message on success ("" for none)
    const char* fail;  // the message on failure
    const char* to;
  } cases[] = {
      {"/dest", "dest=%2Fdisque%2Fphotos&force=1", "SetDest", "SetDest(/disque/photos,1)@",
       "Les photos seront désormais rangées dans /disque/photos. L'agent redémarre (quelques "
       "secondes).",
       "Dossier non changé : ", "/?t=folder"},
      {"/dest", "dest=%2Fd&force=yes", "SetDest", "SetDest(/d,0)@",
       "Les photos seront désormais rangées dans /d. L'agent redémarre (quelques secondes).",
       "Dossier non changé : ", "/?t=folder"},
      {"/move", "dest=%2Fneuf&delete_old=1", "MoveTo", "MoveTo(/neuf,1)@",
       "Déplacement des photos vers /neuf commencé. La réception est en pause pendant ce temps "
       ": les appareils gardent leurs photos.",
       "Déplacement impossible : ", "/?t=folder"},
      {"/resend", "id=", "Resend", "Resend()@",
       "Demandé à 2 appareil(s) : à sa prochaine connexion, chacun renverra les photos qu'il a "
       "encore. Seules celles qui manquent ici seront réécrites.",
       "Renvoi impossible : ", "/?t=devices"},
      {"/revoke", "id=dev-1", "Revoke", "Revoke(dev-1)@",
       "Appareil retiré : il ne peut plus rien envoyer.",
       "Révocation impossible : ", "/?t=devices"},
      {"/move/ack", "", "MoveAck", "MoveAck()@", "", "", "/?t=folder"},
      {"/move/retry", "", "MoveRetry", "MoveRetry()@", "", "Reprise impossible : ", "/?t=folder"},
      {"/relay/disconnect", "", "RelayDisconnect", "RelayDisconnect()@",
       "Ce profil n'utilise plus le relais cloud.", "Réglage non changé : ", "/?t=devices"},
      {"/relay/activate", "email=+moi%40exemple.fr+&password=%20douze%20", "RelayActivate",
       "RelayActivate(moi@exemple.fr, douze )@",
       "Relais cloud activé : vos appareils le reçoivent à leur prochain passage à la maison.",
       "Relais cloud pas activé : ", "/?t=devices"},
      {"/console/off", "", "SetConsolePassword", "SetConsolePassword()@",
       "Accès depuis une autre machine désactivé pour ce profil.",
       "Réglage non changé : ", "/?t=profiles"},
      {"/console/password", "pass1=%C3%A9t%C3%A9+2026&pass2=%C3%A9t%C3%A9+2026",
       "SetConsolePassword", "SetConsolePassword(été 2026)@",
       "Mot de passe enregistré : la console de ce profil s'ouvre maintenant depuis une autre "
       "machine du réseau local.",
       "Mot de passe non enregistré : ", "/?t=profiles"},
      {"/device/view", "id=dev-1&on=1", "SetCanView", "SetCanView(dev-1,1)@",
       "Cet appareil peut maintenant voir les photos de ce profil (dans l'application "
       "Fernhollow).",
       "Réglage non changé : ", "/?t=devices"},
      {"/device/view", "id=dev-1&on=0", "SetCanView", "SetCanView(dev-1,0)@",
       "Cet appareil ne peut plus voir les photos de ce profil.",
       "Réglage non changé : ", "/?t=devices"},
      {"/device/rename", "id=dev-1&name=++Pixel+de+Zo%C3%A9+", "RenameDevice",
       "RenameDevice(dev-1,Pixel de Zoé)@", "Appareil renommé ; son dossier de photos aussi.",
       "Renommage impossible : ", "/?t=devices"},
      {"/trash/confirm", "yes=1", "TrashConfirm", "TrashConfirm(1)@",
       "3 photo(s) mise(s) à la corbeille (récupérables 30 jours).", "Impossible : ", "/?t=trash"},
      {"/trash/confirm", "yes=0", "TrashConfirm", "TrashConfirm(0)@",
       "3 photo(s) gardée(s) à leur place.", "Impossible : ", "/?t=trash"},
      {"/trash/restore", "id=all", "TrashRestore", "TrashRestore(all)@",
       "4 photo(s) remise(s) à leur place.", "Remise en place impossible : ", "/?t=trash"},
      {"/profile/new", "name=Anne&dest=%2Fanne", "CreateProfile", "CreateProfile(Anne,/anne)@",
       "Profil « Anne » créé : ses photos iront dans /anne. Appairez maintenant son appareil.",
       "Profil non créé : ", "/"},
      {"/language", "lang=fr", "SetLanguage", "SetLanguage(fr)@", "Langue enregistrée.", "",
       "/?t=profiles"},
  };
  a->counts = {{"Resend", 2}, {"TrashConfirm", 3}, {"TrashRestore", 4}};
  for (const auto& c : cases) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + "?" + c.form + (failing ? " failing" : ""));
      {
        std::lock_guard lock(a->mu);
        a->errs.clear();
        if (failing) a->errs[c.op] = errNotAvailable();
      }
      setField(&settingsSession::dest, "/choisi");
      setField(&settingsSession::profile, "");
      auto w = post(c.path, c.form);
      EXPECT_EQ(w.code(), 303);
      EXPECT_EQ(w.headers().Get("Location"), c.to);
      EXPECT_EQ(a->take(), std::vector<std::string>{c.call});
      auto [msg, good] = flash();
      // Failures carry the error in the page's language; the language and the move's
      // acknowledgement show the error's own text.
      std::string want = failing ? std::string(c.fail) + kErr : c.ok;
      EXPECT_EQ(msg, want);
      if (!want.empty()) {
        EXPECT_EQ(good, !failing);
      }
      // A saved folder or a new profile forgets the folder chosen on the page; a
      // failure keeps it.
      bool clears =
          !failing && (std::string_view(c.path) == "/dest" || std::string_view(c.path) == "/move" ||
                       std::string_view(c.path) == "/profile/new");
      EXPECT_EQ(field(&settingsSession::dest), clears ? "" : "/choisi");
      EXPECT_EQ(field(&settingsSession::profile),
                !failing && std::string_view(c.path) == "/profile/new" ? "new-id" : "");
    }
  }
}

// What an action refuses before it asks anything of the agent, and the answers that
// depend on what the controller gave back.
TEST_F(ActionsTest, RefusalsAndCountsMakeNoFalseSuccess) {
  struct Case {
    const char* path;
    const char* form;
    std::vector<std::string> calls;
    const char* msg;
    bool ok;
    const char* to;
  } cases[] = {
      {"/device/rename",
       "id=dev-1&name=+%09+",
       {},
       "Donner un nom à l'appareil.",
       false,
       "/?t=devices"},
      {"/device/rename", "id=dev-1", {}, "Donner un nom à l'appareil.", false, "/?t=devices"},
      {"/export",
       "pass1=une+phrase+assez+longue&pass2=une+phrase+assez+longuE",
       {},
       "Les deux phrases de passe diffèrent.",
       false,
       "/?t=profiles"},
      {"/console/password", "pass1=&pass2=", {}, "Choisir un mot de passe.", false, "/?t=profiles"},
      {"/console/password", "", {}, "Choisir un mot de passe.", false, "/?t=profiles"},
      {"/console/password",
       "pass1=motdepasse&pass2=motdepass",
       {},
       "Les deux mots de passe diffèrent.",
       false,
       "/?t=profiles"},
      {"/resend", "id=dev-1", {"Resend(dev-1)@"}, "Aucun appareil appairé.", false, "/?t=devices"},
      {"/trash/confirm",
       "yes=true",
       {"TrashConfirm(0)@"},
       "0 photo(s) gardée(s) à leur place.",
       true,
       "/?t=trash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.form);
    auto w = post(c.path, c.form);
    EXPECT_EQ(w.code(), 303);
    EXPECT_EQ(w.headers().Get("Location"), c.to);
    EXPECT_EQ(a->take(), c.calls);
    EXPECT_EQ(flash(), std::make_pair(std::string(c.msg), c.ok));
    EXPECT_TRUE(w.headers().Get("Content-Disposition").empty());
  }

  // A count that came with an error is a failure, whatever the count.
  a->counts["TrashRestore"] = 5;
  a->errs["TrashRestore"] = errNotAvailable();
  post("/trash/restore", "id=item-1");
  EXPECT_EQ(flash(), std::make_pair("Remise en place impossible : " + kErr, false));
}

// Only the action paths do anything, only through POST with the session's token: a
// GET of an action path, a foreign origin, a wrong token, another spelling of a path or
// a path outside 5 to 17 bytes is answered without asking anything of the agent.
TEST_F(ActionsTest, NothingChangesWithoutAValidPost) {
  const char* paths[] = {"/dest",
                         "/move",
                         "/pair",
                         "/resend",
                         "/revoke",
                         "/choose",
                         "/export",
                         "/language",
                         "/move/ack",
                         "/dsm/setup",
                         "/move/retry",
                         "/profile/new",
                         "/relay/check",
                         "/console/off",
                         "/device/view",
                         "/browse/mkdir",
                         "/device/rename",
                         "/trash/confirm",
                         "/trash/restore",
                         "/relay/activate",
                         "/console/password",
                         "/relay/disconnect"};
  const std::string form = "dest=%2Fx&id=all&yes=1&pass1=abcdefghijkl&pass2=abcdefghijkl&name=n";
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
      auto r = request(method, std::string(p) + "?csrf=" + csrf() + "&" + form, "");
      ResponseRecorder w;
      srv->ServeHTTP(w, *r);
      // The pairing page answers any other method with the page itself, changing nothing.
      EXPECT_EQ(w.code(), std::string_view(p) == "/pair" ? 200 : 404) << method;
      EXPECT_TRUE(a->take().empty()) << method;
    }
    auto r = request("POST", p, "csrf=" + std::string(48, 'a') + "&" + form);
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    EXPECT_EQ(w.code(), 403);
    r = request("POST", p, "csrf=" + csrf() + "&" + form);
    r->header.Set("Origin", "http://evil.example");
    ResponseRecorder w2;
    srv->ServeHTTP(w2, *r);
    EXPECT_EQ(w2.code(), 403);
    EXPECT_TRUE(a->take().empty());
    EXPECT_EQ(flash().first, "");
  }
  for (const char* p :
       {"/", "/dsm", "/pai", "/Dest", "/dest/", "/move/", "/trash", "/relay/disconnectx",
        "/console/password/", "/photos", "/browse", "/profile/new/x"}) {
    auto w = post(p, form);
    EXPECT_EQ(w.code(), 404) << p;
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
  }
  EXPECT_TRUE(a->take().empty());
  EXPECT_EQ(flash().first, "");
  EXPECT_EQ(field(&settingsSession::dest), "");
}

// Messages are in the session's language, the error inside them too; the language
// action answers in the language it saved; its own failure shows the error's text.
TEST_F(ActionsTest, MessagesInTheSessionsLanguage) {
  a->errs["Revoke"] = errNotAvailable();
  post("/revoke", "id=d", "en-GB,en;q=0.9");
  auto [msg, good] = flash();
  EXPECT_EQ(msg, i18n::T("en", "Révocation impossible : %v", errNotAvailable()));
  EXPECT_TRUE(has(msg, "not available in this version yet")) << msg;
  EXPECT_FALSE(has(msg, "impossible")) << msg;

  post("/language", "lang=de", "en");
  EXPECT_EQ(flash().first, std::string(i18n::T("de", "Langue enregistrée.")));
  EXPECT_NE(std::string(i18n::T("de", "Langue enregistrée.")), "Langue enregistrée.");

  {
    std::lock_guard lock(f->mu);
    f->language = "";
  }
  a->errs["SetLanguage"] = i18n::New("langue inconnue");
  post("/language", "lang=xx", "en");
  EXPECT_EQ(flash(), std::make_pair(std::string("langue inconnue"), false));
  a->errs["MoveAck"] = errNotAvailable();
  post("/move/ack", "", "en");
  EXPECT_EQ(flash(), std::make_pair(kErr, false));
}

// The relay activation tells, when the status then shows a relay account waiting for
// its confirmation, where the e-mail went.
TEST_F(ActionsTest, RelayActivationWaitingForItsEmail) {
  ctlStatus st;
  st.RelayZone = ctlRelayZone{"moi@exemple.fr", "", true, {}, "https://relais.example"};
  a->statuses = {st};
  post("/relay/activate", "email=moi%40exemple.fr&password=secret-relais");
  EXPECT_EQ(flash(), std::make_pair(std::string("Un e-mail vient d'être envoyé à moi@exemple.fr "
                                                ": cliquer sur le lien qu'il contient. Le relais "
                                                "s'active alors tout seul."),
                                    true));
}

// A pairing is made for the session's profile and kept for the pairing page; a failure
// takes the old one away and says why.
TEST_F(ActionsTest, PairMakesANewCodeForTheProfile) {
  setField(&settingsSession::profile, "p2-id");
  f->pairing = ctlPairing{"payload-1", "png-1", base::Time::Unix(1800000000)};
  auto w = post("/pair");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/pair");
  EXPECT_EQ(a->take(), std::vector<std::string>{"Pair()@p2-id"});
  {
    std::lock_guard lock(srv->mu);
    ASSERT_TRUE(sess->pairing);
    EXPECT_EQ(sess->pairing->Text, "payload-1");
    EXPECT_EQ(sess->flash, "");
  }
  a->errs["Pair"] = errNotAvailable();
  post("/pair");
  EXPECT_EQ(flash(), std::make_pair("Appairage impossible : " + kErr, false));
  std::lock_guard lock(srv->mu);
  EXPECT_FALSE(sess->pairing);
}

// The folder chooser: a remote session's in-page choice is only remembered; a local one
// opens the computer's dialog with the posted folder and its title; a cancelled dialog
// changes and says nothing; without either there is no such action.
TEST_F(ActionsTest, ChooseAFolder) {
  auto w = post("/choose", "dest=%2Fx");
  EXPECT_EQ(w.code(), 404) << "no dialog, no chooser";

  std::vector<std::pair<std::string, std::string>> asked;
  base::Result<std::string> answer = std::string("/home/ana/Images");
  srv->pick = [&](std::string_view initial, std::string_view title) {
    asked.emplace_back(initial, title);
    return answer;
  };
  w = post("/choose", "dest=%2Fhome%2Fana");
  EXPECT_EQ(w.headers().Get("Location"), "/?t=folder");
  EXPECT_EQ(field(&settingsSession::dest), "/home/ana/Images");
  EXPECT_EQ(flash().first, "");
  answer = std::unexpected(errPickCancelled());
  post("/choose", "dest=%2Fautre", "de");
  EXPECT_EQ(field(&settingsSession::dest), "/home/ana/Images");
  EXPECT_EQ(flash().first, "");
  answer = std::unexpected(errNotAvailable());
  post("/choose", "dest=");
  EXPECT_EQ(field(&settingsSession::dest), "/home/ana/Images");
  EXPECT_EQ(flash(), std::make_pair("Choix du dossier impossible : " + kErr, false));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("/home/ana"),
                                     std::string("Dossier où Fernhollow range les photos")));
  EXPECT_EQ(asked[1].first, "/autre");
  EXPECT_EQ(asked[1].second, i18n::T("de", "Dossier où Fernhollow range les photos"));
  EXPECT_TRUE(a->take().empty());

  // A session with an in-page chooser of its own: the dialog is never opened.
  {
    std::lock_guard lock(srv->mu);
    sess->owner = std::make_shared<chooserCtl>(f, a);
  }
  w = post("/choose", "dest=%2Fmnt%2Fdisque+externe");
  EXPECT_EQ(w.headers().Get("Location"), "/?t=folder");
  EXPECT_EQ(field(&settingsSession::dest), "/mnt/disque externe");
  EXPECT_EQ(asked.size(), 3u);
}

// Creating a folder in the in-page chooser leads back to the chooser, in the new folder
// or, on failure, where it was.
TEST_F(ActionsTest, ChooserMakesAFolder) {
  EXPECT_EQ(post("/browse/mkdir", "dir=%2Fa&name=b").code(), 404) << "no chooser";
  {
    std::lock_guard lock(srv->mu);
    sess->owner = std::make_shared<chooserCtl>(f, a);
    sess->base = "/";
  }
  a->made = "/photos/Été 2026&co";
  auto w = post("/browse/mkdir", "dir=%2Fphotos&name=%C3%89t%C3%A9+2026%26co");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/browse?d=%2Fphotos%2F%C3%89t%C3%A9+2026%26co");
  EXPECT_EQ(a->take(), std::vector<std::string>{"Mkdir(/photos,Été 2026&co)@"});
  EXPECT_EQ(flash().first, "");
  a->errs["Mkdir"] = errNotAvailable();
  w = post("/browse/mkdir", "dir=%2Fphotos+%26+co&name=..");
  EXPECT_EQ(w.headers().Get("Location"), "/browse?d=%2Fphotos+%26+co");
  EXPECT_EQ(flash(), std::make_pair("Dossier non créé : " + kErr, false));
}

// The DSM setup answers with the page itself, rebuilt on the account's new controller;
// it exists only for a DSM account session on a server that can make that controller.
TEST_F(ActionsTest, DSMSetup) {
  const char* form = "root=%2Fvolume1%2FFernHollow&auto=1&private=0&account=ana&account=bob";
  EXPECT_EQ(post("/dsm/setup", form).code(), 404) << "not a DSM session";
  {
    std::lock_guard lock(srv->mu);
    sess->owner = std::make_shared<setupCtl>(f, a);
    sess->user = "ana";
    sess->profile = "p2-id";
    sess->dest = "/volume1/x";
  }
  EXPECT_EQ(post("/dsm/setup", form).code(), 404) << "no DSM controller factory";
  EXPECT_TRUE(a->take().empty());

  std::vector<std::pair<std::string, bool>> built;
  auto next = std::make_shared<recCtl>(f, a, "rebuilt");
  srv->dsmCtl = [&](std::string_view account, bool admin) -> controllerPtr {
    built.emplace_back(account, admin);
    return next;
  };
  auto set = parsePage(kSettingsPage, "{{.Page}}|{{.Flash}}|{{.FlashOK}}");
  ASSERT_TRUE(set) << set.error().text();
  srv->settingsPage = std::move(*set);

  // A setup stopped half-way is a failure, whatever it did before.
  a->errs["Setup"] = errNotAvailable();
  a->setup = {{"ana"}, {}};
  auto w = post("/dsm/setup", form);
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/");
  EXPECT_EQ(flash(), std::make_pair("Configuration non enregistrée : " + kErr, false));
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(field(&settingsSession::dest), "/volume1/x");

  a->errs.clear();
  a->admin = true;
  a->take();
  a->setup = {{"ana", "bob"}, {}};
  w = post("/dsm/setup", form);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "/|Fernhollow est configuré. Profils créés : ana, bob.|true");
  EXPECT_EQ(a->take().front(), "Setup(/volume1/FernHollow,1,0,ana;bob)@")
      << "the setup is the account's, not the profile's";
  EXPECT_EQ(built, (std::vector<std::pair<std::string, bool>>{{"ana", true}}));
  {
    std::lock_guard lock(srv->mu);
    EXPECT_EQ(sess->owner, next);
    EXPECT_EQ(sess->dest, "");
    EXPECT_EQ(sess->profile, "");
    EXPECT_EQ(sess->flash, "") << "the page showed it";
    sess->owner = std::make_shared<setupCtl>(f, a);
  }

  // Notes make it a warning.
  a->setup = {{}, {"Le profil de bob a été déplacé.", "Droits non posés sur /volume1/x."}};
  w = post("/dsm/setup", "root=%2Fv&account=bob");
  EXPECT_EQ(w.body(),
            "/|Fernhollow est configuré. Le profil de bob a été déplacé. Droits non posés sur "
            "/volume1/x.|false");
  EXPECT_EQ(a->take().front(), "Setup(/v,0,0,bob)@");
}

// The relay check waits for the next pass of the fetcher and says what it did; a pass
// that ended before the check does not count.
TEST_F(ActionsTest, RelayCheckWaitsForTheNextPass) {
  auto fetch = [](int64_t lastRun, int64_t fetched, int64_t waiting, std::string err = "") {
    ctlStatus st;
    st.RelayFetch = relay::FetchStatus{base::Time::Unix(lastRun), err, fetched, waiting, {}};
    return st;
  };
  struct Case {
    const char* why;
    std::deque<ctlStatus> statuses;
    bool checkFails;
    std::string msg;
    bool ok;
  } cases[] = {
      {"fetched three",
       {fetch(100, 4, 0), fetch(100, 4, 0), fetch(101, 7, 1)},
       false,
       "3 photo(s) récupérée(s) du relais cloud.",
       true},
      {"nothing waiting",
       {fetch(100, 4, 0), fetch(101, 4, 0)},
       false,
       "Relais cloud vérifié : aucune photo en attente.",
       true},
      {"still fetching",
       {fetch(100, 4, 0), fetch(101, 4, 2)},
       false,
       "Relais cloud vérifié : 2 photo(s) encore en cours de récupération.",
       true},
      {"the pass failed",
       {fetch(100, 4, 0), fetch(101, 9, 0, "relais injoignable")},
       false,
       "Relais cloud pas vérifié : relais injoignable",
       false},
      {"no new pass",
       {fetch(100, 4, 0)},
       false,
       "Récupération en cours : les photos en attente arrivent dans le dossier dans quelques "
       "instants.",
       true},
      {"no fetcher before, one after",
       {ctlStatus{}, fetch(5, 1, 0)},
       false,
       "1 photo(s) récupérée(s) du relais cloud.",
       true},
      {"the request failed", {fetch(100, 4, 0)}, true, "Relais cloud pas vérifié : " + kErr, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    a->statuses = c.statuses;
    a->errs.clear();
    if (c.checkFails) a->errs["RelayCheck"] = errNotAvailable();
    auto w = post("/relay/check");
    EXPECT_EQ(w.headers().Get("Location"), "/?t=devices");
    EXPECT_EQ(a->take(), std::vector<std::string>{"RelayCheck()@"});
    EXPECT_EQ(flash(), std::make_pair(c.msg, c.ok));
  }
  // Without a new pass it looks 40 times, half a second apart by default.
  auto fresh = newSettingsServer(srv->ctl, logging::Logger());
  EXPECT_EQ(fresh->relayPolls, 40);
  EXPECT_EQ(fresh->relayPause, 500ms);
}

// The recovery key: the file itself with its name, never kept by a cache; the
// passphrase goes to the controller and nowhere else (no log, no message, no URL).
TEST_F(ActionsTest, ExportAnswersWithTheFile) {
  const std::string pass = "ma phrase très secrète";
  auto w = post("/export",
                "pass1=ma+phrase+tr%C3%A8s+secr%C3%A8te&pass2=ma+phrase+tr%C3%A8s+"
                "secr%C3%A8te");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), a->backup);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "attachment; filename=\"cle-quillbrook.age\"");
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(a->backup.size()));
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  EXPECT_TRUE(w.headers().Get("Location").empty());
  EXPECT_EQ(a->take(), std::vector<std::string>{"ExportKey(" + pass + ")@"});
  EXPECT_EQ(logs.count("clé de secours exportée depuis la page de réglages"), 1u);
  EXPECT_EQ(flash().first, "");

  a->errs["ExportKey"] = errNotAvailable();
  w = post("/export",
           "pass1=ma+phrase+tr%C3%A8s+secr%C3%A8te&pass2=ma+phrase+tr%C3%A8s+"
           "secr%C3%A8te");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/?t=profiles");
  EXPECT_TRUE(w.headers().Get("Content-Disposition").empty());
  EXPECT_EQ(flash(), std::make_pair("Export impossible : " + kErr, false));
  EXPECT_EQ(logs.count("clé de secours exportée depuis la page de réglages"), 1u);
  EXPECT_FALSE(has(logs.text(), "secr")) << logs.text();

  // Form values come from the body alone: a passphrase put in the address is never
  // taken, so no page can work with one there.
  a->errs.clear();
  a->take();
  w = post("/export?pass1=dans+l%27adresse&pass2=dans+l%27adresse",
           "pass1=dans+le+corps+seul&pass2=dans+le+corps+seul");
  EXPECT_EQ(w.code(), 200);
  w = post("/export?pass1=dans+l%27adresse&pass2=dans+l%27adresse");
  EXPECT_EQ(a->take(),
            (std::vector<std::string>{"ExportKey(dans le corps seul)@", "ExportKey()@"}));
}

// On the console the session that set the password is re-bound to it; clearing it
// re-binds nothing, nor does a refused change.
TEST_F(ActionsTest, ConsolePasswordKeepsItsOwnSession) {
  auto front = std::make_shared<passFront>();
  srv->console = front;
  auto cs = std::make_shared<settingsSession>();
  cs->csrf = std::string(48, 'c');
  cs->front = sessionFront::console;
  cs->base = "/";
  cookie = srv->addSession(cs);
  sess = cs;
  auto w = post("/console/password", "pass1=motdepasse&pass2=motdepasse");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/?t=profiles");
  EXPECT_EQ(a->take(), std::vector<std::string>{"SetConsolePassword(motdepasse)@"});
  {
    std::lock_guard lock(front->mu);
    ASSERT_EQ(front->refreshed.size(), 1u);
    EXPECT_EQ(front->refreshed[0], cs);
  }
  a->errs["SetConsolePassword"] = errNotAvailable();
  post("/console/password", "pass1=motdepasse&pass2=motdepasse");
  a->errs.clear();
  post("/console/off");
  std::lock_guard lock(front->mu);
  EXPECT_EQ(front->refreshed.size(), 1u);
}

// ---- against the real controller and real peers --------------------------------------

// An agent state folder with its keys, listening on loopback only.
struct realAgent {
  base::TempDir dir;
  platform::Paths paths = *platform::Resolve(dir.Join("etat"));
  std::shared_ptr<localController> ctl;

  realAgent() {
    auto prepared = prepareAgent(paths);
    EXPECT_TRUE(prepared) << prepared.error().text();
    config::Config cfg = prepared->cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.port = 47997;
    EXPECT_TRUE(config::Save(paths.config, cfg));
    ctl = std::make_shared<localController>(paths, false, restartCallback{}, "");
  }
};

// The file the page downloads is the recovery key: age opens it with the passphrase, and
// the export is recorded.
TEST_F(ActionsTest, RealExportOpensWithAge) {
  QB_REQUIRE_PROGRAM("python3");
  QB_REQUIRE_PROGRAM("age");
  realAgent agent;
  start(agent.ctl);
  const std::string pass = "douze lettres et plus";
  auto w = post("/export", "pass1=douze+lettres+et+plus&pass2=douze+lettres+et+plus");
  ASSERT_EQ(w.code(), 200) << flash().first;
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "attachment; filename=\"cle-quillbrook.age\"");
  const std::string file = agent.dir.Join("cle-quillbrook.age");
  ASSERT_TRUE(base::WriteFile(file, w.body()));
  const std::string plain = agent.dir.Join("clair.json");
  auto r = testing::onTerminal({"age", "-d", "-o", plain, file}, pass);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rec = base::ParseJSON(*base::ReadFile(plain));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec).value("agent_id", ""), config::Load(agent.paths.config)->agent_id);
  EXPECT_TRUE(agent.ctl->Status()->KeyExported);

  // Too short a passphrase is the controller's refusal, shown in the page.
  w = post("/export", "pass1=onze+lettre&pass2=onze+lettre");
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(flash(), std::make_pair(std::string("Export impossible : phrase de passe trop courte "
                                                "(au moins 12 caractères)"),
                                    false));
  EXPECT_FALSE(has(logs.text(), "lettres")) << logs.text();
}

// The pairing that the page shows is the real one: its image, inline in the page, reads
// back as its payload, which names the loopback address; each new pairing is a new code.
TEST_F(ActionsTest, RealPairingImageReadsAsItsPayload) {
  QB_REQUIRE_PROGRAM("zbarimg");
  realAgent agent;
  start(agent.ctl);
  auto w = post("/pair");
  EXPECT_EQ(w.headers().Get("Location"), "/pair");
  std::shared_ptr<const ctlPairing> first;
  {
    std::lock_guard lock(srv->mu);
    first = sess->pairing;
  }
  ASSERT_TRUE(first) << flash().first;
  const std::string png = agent.dir.Join("qr.png");
  ASSERT_TRUE(base::WriteFile(png, first->PNG));
  EXPECT_EQ(testing::zbarRead(png), first->Text);
  auto j = base::ParseJSON(first->Text);
  ASSERT_TRUE(j) << first->Text;
  EXPECT_EQ((*j)["addrs"], base::Json(std::vector<std::string>{"127.0.0.1:47997"}));
  EXPECT_TRUE(first->Expires.After(base::Time::Now()));

  // The pairing page shows that image inline, as the browser gets it.
  auto page = request("GET", "/pair", "");
  ResponseRecorder shown;
  srv->ServeHTTP(shown, *page);
  ASSERT_EQ(shown.code(), 200);
  const std::string mark = "src=\"data:image/png;base64,";
  size_t at = shown.body().find(mark);
  ASSERT_NE(at, std::string::npos) << shown.body();
  at += mark.size();
  // The attribute as a browser reads it: character references decoded ("+" is written
  // "&#43;").
  std::string src = shown.body().substr(at, shown.body().find('"', at) - at), b64;
  for (size_t i = 0; i < src.size(); ++i) {
    size_t end = src.find(';', i);
    if (src.compare(i, 2, "&#") == 0 && end != std::string::npos) {
      b64 += static_cast<char>(std::stoi(src.substr(i + 2, end - i - 2)));
      i = end;
    } else {
      b64 += src[i];
    }
  }
  auto bytes = base::Base64Decode(b64);
  ASSERT_TRUE(bytes) << src.substr(0, 200);
  EXPECT_EQ(*bytes, first->PNG);

  post("/pair");
  std::lock_guard lock(srv->mu);
  ASSERT_TRUE(sess->pairing);
  EXPECT_NE(sess->pairing->Text, first->Text);
}

// On the real console: the session that sets its profile's password from the page stays
// signed in, another session of that profile is ended; clearing the password ends the
// session that cleared it too.
TEST(ConsoleActionsTest, ThePasswordChangeKeepsOnlyTheSessionThatMadeIt) {
  base::TempDir dir;
  platform::Paths p = *platform::Resolve(dir.Join("etat"));
  ASSERT_TRUE(p.MkdirAll());
  auto cfg = config::LoadOrCreate(p.config);
  ASSERT_TRUE(cfg);
  // A hash of few rounds, checked as written, keeps the sign-ins quick.
  const std::string salt = "sel-de-test";
  cfg->main_console_hash = "pbkdf2-sha256$1000$" + base::Base64RawEncode(salt) + "$" +
                           base::Base64RawEncode(*pbkdf2SHA256("ancien-secret", salt, 1000, 32));
  ASSERT_TRUE(config::Save(p.config, *cfg));
  auto srv = newConsoleServer(p, logging::Logger(), [] {});
  auto page = parsePage(kSettingsPage, "page {{.Page}}");
  ASSERT_TRUE(page);
  srv->settingsPage = std::move(*page);

  auto call = [&](std::string method, std::string target, std::string body, std::string ck) {
    auto r = Request::Make(method, target, body);
    EXPECT_TRUE(r.has_value());
    r->host = "console.test:47822";
    r->header.Set("Host", r->host);
    r->remote_addr = "192.168.1.20:50000";
    r->header.Set("Accept-Language", "fr");
    r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!ck.empty()) r->header.Set("Cookie", std::string(kSessionCookie) + "=" + ck);
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    return w;
  };
  auto signIn = [&] {
    auto w = call("POST", "/login", "profile=" + cfg->agent_id + "&password=ancien-secret", "");
    EXPECT_EQ(w.code(), 303);
    return w.headers().Get("Set-Cookie").substr(kSessionCookie.size() + 1, 48);
  };
  auto csrfOf = [&](const std::string& ck) {
    auto r = Request::Make("GET", "/");
    r->header.Set("Cookie", std::string(kSessionCookie) + "=" + ck);
    auto s = srv->session(*r).second;
    EXPECT_TRUE(s);
    std::lock_guard lock(srv->mu);
    return s ? s->csrf : std::string();
  };
  std::string a = signIn(), b = signIn();
  ASSERT_EQ(call("GET", "/", "", b).code(), 200);

  auto w = call("POST", "/console/password",
                "csrf=" + csrfOf(a) + "&pass1=nouveau-secret&pass2=nouveau-secret", a);
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().Get("Location"), "/?t=profiles");
  EXPECT_TRUE(checkConsolePassword(config::Load(p.config)->main_console_hash, "nouveau-secret"));
  EXPECT_EQ(call("GET", "/", "", a).code(), 200);
  EXPECT_EQ(call("GET", "/", "", b).headers().Get("Location"), "/login");

  w = call("POST", "/console/off", "csrf=" + csrfOf(a), a);
  EXPECT_EQ(w.headers().Get("Location"), "/?t=profiles");
  EXPECT_EQ(config::Load(p.config)->main_console_hash, "");
  EXPECT_EQ(call("GET", "/", "", a).headers().Get("Location"), "/login");
}

}  // namespace
}  // namespace agent
