/*
 * Tests the settings page end to end. pageCtl and its subclasses record each call into a shared
 * fakeState. They answer devices, trash, folder listings and the wizard from a shared pageData;
 * the subclasses add the folderBrowser and dsmSetupper capabilities. The fixture builds a
 * settingsServer with one session and reaches it two ways: through ServeHTTP with the session
 * cookie, or by calling render directly. Pages are checked by substring, and by a regex form
 * scanner measured against a table of the fields each action reads. SetUp skips when the
 * Europe/Paris zone is unavailable, because the expected dates are local times.
 */
#include "agent/settingsview.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "agent/fakectl_test.h"
#include "agent/pages.h"
#include "agent/qrcode.h"
#include "agent/qrcode_test.h"
#include "agent/scopedenv_test.h"
#include "agent/settings.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace agent {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// Used both as the server's addr and as each request's Host, so the two always match.
constexpr const char* kViewAddr = "127.0.0.1:47998";
const base::Time kAfternoon = base::Time::Unix(1741007100);  // 2025-03-03 14:05 in Paris

// What the page controllers answer besides the recorded fake's own fields.
struct pageData {
  // Guards every field below. Controllers made by WithProfile share this same pageData.
  std::mutex mu;
  std::vector<lan::Device> devices;
  // Starts as a successful empty list. Tests replace it with entries or with an error.
  base::Result<std::vector<ingest::TrashEntry>> trash = std::vector<ingest::TrashEntry>{};
  folderList listing;
  std::optional<dsmWizard> wizard;
};

class pageCtl : public fakeController {
 public:
  // Each call is recorded with the profile in effect, and the tests look for entries such as
  // "Devices@" for the default empty profile.
  pageCtl(std::shared_ptr<fakeState> s, std::shared_ptr<pageData> d, std::string profile = "")
      : fakeController(s, profile),
        s_(std::move(s)),
        d_(std::move(d)),
        profile_(std::move(profile)) {}
  base::Result<std::vector<lan::Device>> Devices() const override {
    s_->record("Devices", profile_);
    std::lock_guard lock(d_->mu);
    return d_->devices;
  }
  base::Result<std::vector<ingest::TrashEntry>> Trash() const override {
    s_->record("Trash", profile_);
    std::lock_guard lock(d_->mu);
    return d_->trash;
  }
  // The new controller shares state and data, so calls made under another profile land in the same
  // log.
  controllerPtr WithProfile(std::string_view p) const override {
    return std::make_shared<pageCtl>(s_, d_, std::string(p));
  }

 protected:
  std::shared_ptr<fakeState> s_;
  std::shared_ptr<pageData> d_;
  std::string profile_;
};

// A console account's controller: the in-page folder chooser.
class browsingCtl : public pageCtl, public folderBrowser {
 public:
  using pageCtl::pageCtl;
  // Records the requested folder, so tests can check which directory the view chose to list.
  folderList Browse(std::string_view dir) const override {
    s_->record("Browse:" + std::string(dir), profile_);
    std::lock_guard lock(d_->mu);
    return d_->listing;
  }
  // Always fails; no test here creates folders.
  base::Result<std::string> Mkdir(std::string_view, std::string_view) const override {
    return std::unexpected(errNotAvailable());
  }
};

// A DSM account's controller: the chooser and the setup wizard.
class dsmAccountCtl final : public browsingCtl, public dsmSetupper {
 public:
  using browsingCtl::browsingCtl;
  // Always fails: only the wizard's display is under test, not a setup run.
  dsmSetupResult Setup(std::string_view, bool, bool,
                       const std::vector<std::string>&) const override {
    return {{}, {}, errNotAvailable()};
  }
  // Records the root passed in, which view takes from the session's chosen destination.
  std::optional<dsmWizard> Wizard(std::string_view root) const override {
    s_->record("Wizard:" + std::string(root), profile_);
    std::lock_guard lock(d_->mu);
    return d_->wizard;
  }
  // Always true, so this account controller always counts as an administrator.
  bool isAdmin() const override { return true; }
};

// Serves nothing. Having any dsm front set is enough to make view drop the console addresses.
class silentDSM final : public dsmFront {
 public:
  void serve(settingsServer&, httpserver::ResponseWriter&, httpserver::Request&) override {}
};

// The values are picked to show up in the page's text: 1500000000 free bytes appear as "1,5 Go
// libres", and Dest matches the first profile's folder.
ctlStatus baseStatus() {
  ctlStatus st;
  st.Running = true;
  st.Name = "Salon";
  st.Dest = "/photos";
  st.DestOK = true;
  st.Free = 1500000000;
  st.Devices = 1;
  st.Received = 42;
  st.LastReceived = kAfternoon;
  st.ProfileID = "main-id";
  st.ProfileName = "Principal";
  st.Profiles = 2;
  st.Version = "abc1234";
  st.Serial = "118";
  return st;
}

// Folder mirrors the name. Both times are fixed so the page's dates are predictable.
lan::Device device(std::string id, std::string name) {
  lan::Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Folder = d.Name;
  d.CreatedAt = kAfternoon;
  d.LastSeen = kAfternoon;
  return d;
}

class SettingsViewTest : public ::testing::Test {
 protected:
  // The session gets a fixed 48-character token and a French language preference. addSession
  // returns the cookie value that get() sends.
  void SetUp() override {
    if (!testutil::UseParisZone()) GTEST_SKIP() << "needs the system zone Europe/Paris";
    state = std::make_shared<fakeState>();
    data = std::make_shared<pageData>();
    state->profiles = {{"main-id", "Principal", "/photos"}, {"p2-id", "Anne", "/anne"}};
    state->status = baseStatus();
    data->devices = {device("d1", "Pixel de Léa")};
    srv = newSettingsServer(std::make_shared<pageCtl>(state, data), logging::Logger());
    srv->addr = kViewAddr;
    sess = std::make_shared<settingsSession>();
    sess->csrf = std::string(48, 'c');
    sess->accept = "fr-FR,fr";
    cookie = srv->addSession(sess);
  }

  // The page of a local session through the whole server.
  ResponseRecorder get(std::string target, std::string lang = "fr-FR,fr") {
    // The cookie and the Accept-Language header are what tie the request to the session and choose
    // the browser language.
    auto r = Request::Make("GET", target);
    r->host = kViewAddr;
    r->header.Set("Host", kViewAddr);
    r->header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    r->header.Set("Accept-Language", lang);
    ResponseRecorder w;
    srv->ServeHTTP(w, *r);
    return w;
  }
  // A page written straight from the session (sessions of the other fronts).
  std::string page(std::string_view p) {
    // No headers are set here, so any language must come from the session rather than the request.
    // Every call expects a 200.
    auto r = Request::Make("GET", std::string(p));
    ResponseRecorder w;
    srv->render(w, *r, sess, p);
    EXPECT_EQ(w.code(), 200);
    return w.body();
  }
  // Takes the server's mutex, as view does when it reads these fields. A null owner turns the
  // session back into a local one, and a nonempty remote marks it Remote.
  void becomeConsole(std::shared_ptr<controller> owner, bool remote) {
    std::lock_guard lock(srv->mu);
    sess->owner = std::move(owner);
    sess->remote = remote ? "hash" : "";
  }
  // Exact match on the recorded string, which includes the "@profile" suffix.
  bool called(const std::string& what) {
    for (auto& c : state->Calls())
      if (c == what) return true;
    return false;
  }

  std::shared_ptr<fakeState> state;
  std::shared_ptr<pageData> data;
  std::shared_ptr<settingsServer> srv;
  sessionPtr sess;
  std::string cookie;
};

bool has(const std::string& body, std::string_view what) {
  return body.find(what) != std::string::npos;
}

// One form of a page: where it posts (and the button-level targets) and its fields.
struct pageForm {
  std::string action;
  std::vector<std::string> formactions;
  std::map<std::string, std::string> fields;  // name -> first value
  std::string method;
};

// A lazy regex pairs each form with the first closing tag, so nested forms are not supported. Only
// lowercase, double-quoted attributes are read. The first value of a repeated name is kept, and
// every button formaction is collected beside the form's action.
std::vector<pageForm> formsOf(const std::string& html) {
  std::vector<pageForm> out;
  static const std::regex formRe(R"(<form([^>]*)>([\s\S]*?)</form>)");
  static const std::regex attrRe(R"re(([a-z-]+)="([^"]*)")re");
  static const std::regex inputRe(R"(<(input|button|textarea|select)([^>]*)>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), formRe);
       it != std::sregex_iterator(); ++it) {
    pageForm f;
    std::string head = (*it)[1], inner = (*it)[2];
    for (auto a = std::sregex_iterator(head.begin(), head.end(), attrRe);
         a != std::sregex_iterator(); ++a) {
      if ((*a)[1] == "action") f.action = (*a)[2];
      if ((*a)[1] == "method") f.method = (*a)[2];
    }
    for (auto in = std::sregex_iterator(inner.begin(), inner.end(), inputRe);
         in != std::sregex_iterator(); ++in) {
      std::string attrs = (*in)[2];
      std::string name, value, formaction;
      for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attrRe);
           a != std::sregex_iterator(); ++a) {
        if ((*a)[1] == "name") name = (*a)[2];
        if ((*a)[1] == "value") value = (*a)[2];
        if ((*a)[1] == "formaction") formaction = (*a)[2];
      }
      // Keeps the first value only, so a later radio option or hidden field cannot overwrite it.
      if (!name.empty() && !f.fields.count(name)) f.fields[name] = value;
      if (!formaction.empty()) f.formactions.push_back(formaction);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The fields each action reads (besides "csrf").
const std::map<std::string, std::set<std::string>>& actionFields() {
  // Each form action is looked up here. An action missing from this table fails the test as an
  // unknown action.
  static const std::map<std::string, std::set<std::string>> m = {
      {"dest", {"dest", "force"}},
      {"move", {"dest", "delete_old"}},
      {"pair", {}},
      {"resend", {"id"}},
      {"revoke", {"id"}},
      {"choose", {"dest"}},
      {"export", {"pass1", "pass2"}},
      {"language", {"lang"}},
      {"move/ack", {}},
      {"dsm/setup", {"root", "auto", "private", "account"}},
      {"move/retry", {}},
      {"profile/new", {"dest", "name"}},
      {"relay/check", {}},
      {"console/off", {}},
      {"device/view", {"on", "id"}},
      {"browse/mkdir", {"dir", "name"}},
      {"device/rename", {"name", "id"}},
      {"trash/confirm", {"yes"}},
      {"trash/restore", {"id"}},
      {"relay/activate", {"email", "password"}},
      {"console/password", {"pass1", "pass2"}},
      {"relay/disconnect", {}},
      {"logout", {}},
  };
  return m;
}

// Every form of the page posts to an action with the fields it reads and the session's
// token; returns the actions seen.
std::set<std::string> checkForms(const std::string& html, const std::string& csrf) {
  // Each form must post, carry the session's token, and supply the fields its target reads. Button
  // formactions are checked against the same fields, because such a button submits the enclosing
  // form.
  std::set<std::string> seen;
  for (const auto& f : formsOf(html)) {
    EXPECT_EQ(f.method, "post") << f.action;
    EXPECT_EQ(f.fields.count("csrf") ? f.fields.at("csrf") : "", csrf) << f.action;
    std::vector<std::string> targets = f.formactions;
    targets.push_back(f.action);
    for (const auto& a : targets) {
      seen.insert(a);
      auto want = actionFields().find(a);
      if (want == actionFields().end()) {
        ADD_FAILURE() << "form posts to an unknown action " << a;
        continue;
      }
      for (const auto& field : want->second) {
        // Optional switches and lists may be absent from a given view of the form.
        if (field == "force" || field == "delete_old" || field == "account" || field == "auto")
          continue;
        EXPECT_TRUE(f.fields.count(field)) << a << " lacks " << field;
      }
    }
  }
  return seen;
}

// The tabbed page with every card on: each form posts to its action with the session's
// token and the fields the action reads; values from outside stay text.
TEST_F(SettingsViewTest, EveryFormPostsToItsAction) {
  // Turns on every optional card at once: relay zone and links, console, a failed move, a viewable
  // device, and trash rows.
  auto st = baseStatus();
  st.RelayOn = true;
  st.ConsolePort = 47822;
  st.Console = true;
  st.RelayZone = ctlRelayZone{"lea@example.org", "acc", false, kAfternoon, "https://relay.example"};
  st.Relay = {{"acc-1", "Pixel de Léa", kAfternoon}};
  st.RelayFetch = relay::FetchStatus{kAfternoon, "", 3, 0, kAfternoon};
  st.Move = moveJob{};
  st.Move->State = std::string(kMoveFailed);
  st.Move->Err = "disque plein";
  state->status = st;
  // The markup in this name must come out escaped, which the checks below confirm.
  auto d2 = device("d2", "<script>alert(1)</script>");
  d2.CanView = true;
  data->devices.push_back(d2);
  ingest::TrashEntry e;
  e.ItemID = "item-1";
  e.DeviceID = "d1";
  e.Path = "Pixel/2025/IMG_1.jpg";
  e.TrashedAt = kAfternoon;
  // The second entry is pending, so it is counted in Pending instead of shown as a row.
  data->trash = std::vector<ingest::TrashEntry>{e, {"item-2", "d1", "p", "", true, {}, {}}};

  auto w = get("/");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& body = w.body();
  auto seen = checkForms(body, sess->csrf);
  for (const char* a :
       {"dest", "move", "resend", "revoke", "choose", "export", "language", "move/ack",
        "move/retry", "profile/new", "relay/check", "console/off", "device/view", "device/rename",
        "trash/confirm", "trash/restore", "relay/disconnect", "console/password"})
    EXPECT_TRUE(seen.count(a)) << a << " has no form on the tabbed page";
  EXPECT_FALSE(has(body, "<script>alert")) << "a device name stays text";
  EXPECT_TRUE(has(body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(has(body, R"(href="https://relay.example/account")"));
  // French number and date formats, with the expected local time from the fixed timestamp.
  EXPECT_TRUE(has(body, "1,5 Go libres"));
  EXPECT_TRUE(has(body, "03/03/2025 à 14:05"));
  EXPECT_TRUE(has(body, "disque plein"));

  // Without a zone the activation form, and on the pair page its own form.
  st.RelayZone.reset();
  // Without a zone the page offers activation. The failed move's banner stays, so the pair page
  // shows its two forms too.
  state->status = st;
  seen = checkForms(get("/").body(), sess->csrf);
  EXPECT_TRUE(seen.count("relay/activate"));
  seen = checkForms(get("/pair").body(), sess->csrf);
  EXPECT_EQ(seen, (std::set<std::string>{"pair", "move/retry", "move/ack"}))
      << "the move banner shows above every view";
}

// Which main view a page shows, first match wins; the tabbed view alone has the menu.
TEST_F(SettingsViewTest, OneMainView) {
  // One listing and one wizard serve every case below. Each case only varies the owner, the status
  // flags and the page.
  data->listing =
      folderList{"/volume1/photos", true, "/volume1", {{"2025", "/volume1/photos/2025"}}, ""};
  data->wizard = dsmWizard{"/volume1/FernHollow", {"anne", "léa"}, "léa"};
  // owner picks none, a console-style controller or a DSM account controller, and the flags feed
  // straight into ctlStatus.
  struct Case {
    const char* why;
    int owner;  // 0 none, 1 console, 2 DSM
    bool setup, wait, noProfile;
    const char* page;
    const char* want;
  } cases[] = {
      {"chooser of a console session", 1, false, false, false, "/browse",
       "Choisir le dossier des photos"},
      {"chooser wins over the wizard", 2, true, false, false, "/browse",
       "Choisir le dossier des photos"},
      {"wizard of a DSM administrator", 2, true, false, false, "/",
       "Bienvenue : Fernhollow sur ce NAS"},
      {"DSM account waiting", 2, false, true, false, "/",
       "Fernhollow n&#39;est pas encore configuré"},
      {"first profile", 0, false, false, true, "/", "Créer mon profil"},
      {"pairing page", 0, false, false, false, "/pair", "Aucun QR code affiché."},
      {"local /browse is the tabbed page", 0, false, false, false, "/browse", "class=\"sidebar\""},
      {"tabs", 0, false, false, false, "/", "class=\"sidebar\""},
  };
  // One marker per main view. Each rendered page must contain exactly one of them.
  const char* views[] = {"Choisir le dossier des photos",
                         "Bienvenue : Fernhollow sur ce NAS",
                         "Fernhollow n&#39;est pas encore configuré",
                         "Créer mon profil",
                         "Aucun QR code affiché.",
                         "class=\"sidebar\""};
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto st = baseStatus();
    st.DSMSetup = c.setup;
    st.DSMWait = c.wait;
    st.NoProfile = c.noProfile;
    state->status = st;
    controllerPtr owner;
    if (c.owner == 1) owner = std::make_shared<browsingCtl>(state, data);
    if (c.owner == 2) owner = std::make_shared<dsmAccountCtl>(state, data);
    // Case 0 passes a null owner, which makes the session local again after earlier cases.
    becomeConsole(owner, false);
    std::string body = page(c.page);
    std::string want = c.want;
    int shown = 0;
    for (const char* v : views)
      shown += has(body, v);
    EXPECT_TRUE(has(body, want)) << body.substr(0, 400);
    EXPECT_EQ(shown, 1) << "exactly one main view";
  }

  // The chooser lists the session's folder and offers its actions.
  becomeConsole(std::make_shared<browsingCtl>(state, data), true);
  {
    // The session's browse folder takes precedence over the destination when view picks the folder
    // to list.
    std::lock_guard lock(srv->mu);
    sess->browse = "/volume1/photos";
  }
  std::string body = page("/browse");
  // The session's browse folder was listed, under the default empty profile.
  EXPECT_TRUE(called("Browse:/volume1/photos@"));
  // Folder links carry the path with its slashes escaped as %2f.
  EXPECT_TRUE(has(body, R"(href="browse?d=%2fvolume1")"));
  EXPECT_TRUE(has(body, R"(href="browse?d=%2fvolume1%2fphotos%2f2025")"));
  auto seen = checkForms(body, sess->csrf);
  EXPECT_TRUE(seen.count("choose") && seen.count("browse/mkdir") && seen.count("logout"));
}

// What each deployment's session sees: the folder dialog or the in-page chooser, the
// export form or the note, the console card's addresses, the DSM front without them.
TEST_F(SettingsViewTest, Deployments) {
  // These variables are cleared for the test's duration, so the host's environment cannot change
  // OnDSM or Headless.
  testing::ScopedEnv dsmEnv("QUILLBROOK_DSM", std::nullopt);
  testing::ScopedEnv qnap("QUILLBROOK_QNAP", std::nullopt);
  testing::ScopedEnv docker("QUILLBROOK_DOCKER", std::nullopt);
  auto st = baseStatus();
  st.ConsolePort = 47822;
  state->status = st;

  settingsView local = srv->view("/", sess);
  EXPECT_FALSE(local.DSM);
  EXPECT_FALSE(local.Remote);
  EXPECT_FALSE(local.Headless);
  EXPECT_EQ(local.Dest, "/photos");
  // The addresses depend on this machine's interfaces, so the test compares against a fresh call
  // instead of literals.
  EXPECT_EQ(local.Console, consoleURLs(47822));
  std::string body = page("/");
  auto seen = checkForms(body, sess->csrf);
  EXPECT_TRUE(seen.count("choose")) << "the computer's folder dialog";
  EXPECT_TRUE(seen.count("export"));
  EXPECT_FALSE(seen.count("logout"));
  EXPECT_FALSE(has(body, R"(href="browse")"));

  // A remote console session loses the folder dialog, the key export and profile creation, and
  // gains the chooser link and logout.
  becomeConsole(std::make_shared<browsingCtl>(state, data), true);
  settingsView remote = srv->view("/", sess);
  EXPECT_TRUE(remote.DSM);
  EXPECT_TRUE(remote.Remote);
  body = page("/");
  seen = checkForms(body, sess->csrf);
  EXPECT_FALSE(seen.count("choose")) << "no folder dialog from another machine";
  EXPECT_TRUE(has(body, R"(href="browse")"));
  EXPECT_FALSE(seen.count("export")) << "the key is downloaded at the computer itself";
  EXPECT_TRUE(has(body, "se télécharge depuis l&#39;ordinateur lui-même"));
  EXPECT_TRUE(seen.count("logout"));
  EXPECT_FALSE(has(body, "Ajouter un profil")) << "no new profile from a remote session";

  {
    // With this variable set the test expects Headless, and with it the export form even from a
    // console session.
    testing::ScopedEnv nas("QUILLBROOK_QNAP", "1");
    EXPECT_TRUE(srv->view("/", sess).Headless);
    seen = checkForms(page("/"), sess->csrf);
    EXPECT_TRUE(seen.count("export")) << "a box without a desktop exports from the console";
  }

  testing::ScopedEnv onDsm("QUILLBROOK_DSM", "1");
  // Setting a dsm front empties Console. The page still shows a placeholder address with the port
  // and points to the DSM control panel.
  srv->dsm = std::make_shared<silentDSM>();
  becomeConsole(std::make_shared<dsmAccountCtl>(state, data), false);
  settingsView dsm = srv->view("/", sess);
  EXPECT_TRUE(dsm.OnDSM);
  EXPECT_TRUE(dsm.Headless);
  EXPECT_TRUE(dsm.DSM);
  EXPECT_FALSE(dsm.Remote);
  EXPECT_TRUE(dsm.Console.empty()) << "the DSM front lists no console address";
  body = page("/");
  EXPECT_TRUE(has(body, "https://adresse-de-cet-ordinateur:47822/"));
  EXPECT_TRUE(has(body, "panneau de configuration de DSM"));
}

// The trash shows 200 rows however many there are; pending entries are counted apart
// and the menu marks them; devices and trash are read for the tabbed page only.
TEST_F(SettingsViewTest, TrashRowsAndPending) {
  // Pending entries are added at i equal to 0, 100 and 200, giving 3 pending among 253 entries.
  // Even indices name an unknown device, so their rows get an empty device name.
  std::vector<ingest::TrashEntry> entries;
  for (int i = 0; i < 250; ++i) {
    ingest::TrashEntry e;
    e.ItemID = base::Sprintf("item-%d", i);
    e.DeviceID = i % 2 ? "d1" : "gone";
    e.Path = base::Sprintf("p/%d.jpg", i);
    e.TrashedAt = kAfternoon;
    entries.push_back(e);
    if (i % 100 == 0) entries.push_back({base::Sprintf("pend-%d", i), "d1", "q", "", true, {}, {}});
  }
  data->trash = entries;
  settingsView v = srv->view("/", sess);
  ASSERT_EQ(v.Trash.size(), 200u);
  EXPECT_EQ(v.Pending, 3);
  // The first row has an even index, so its device is unknown; the second has an odd index, so it
  // names the listed device.
  EXPECT_EQ(v.Trash[0].Entry.ItemID, "item-0") << "the controller's order is kept";
  EXPECT_EQ(v.Trash[0].Device, "");
  EXPECT_EQ(v.Trash[1].Device, "Pixel de Léa");
  // The t parameter opens the trash tab as the current panel.
  std::string body = get("/?t=trash").body();
  // With pending entries the menu badge shows "!" instead of a count.
  EXPECT_TRUE(has(body, R"(<span class="count">!</span>)"));
  EXPECT_TRUE(has(body, "3 photo(s) supprimée(s) d&#39;un coup"));
  EXPECT_TRUE(has(body, R"(class="panel current" id="trash")"));

  std::vector<ingest::TrashEntry> five;
  for (auto& e : entries)
    if (!e.Pending && five.size() < 5) five.push_back(e);
  data->trash = five;
  body = get("/").body();
  // With no pending entries the badge shows the row count.
  EXPECT_TRUE(has(body, R"(<span class="count">5</span>)"));

  // The call log is cleared so the check sees only what the pairing page reads.
  state->calls.clear();
  get("/pair");
  EXPECT_FALSE(called("Devices@") || called("Trash@")) << "the pairing page reads neither";
  // A trash read error and an empty device list both give the empty-state texts rather than an
  // error page.
  data->trash = std::unexpected(errNotAvailable());
  data->devices.clear();
  body = get("/").body();
  EXPECT_TRUE(has(body, "La corbeille est vide."));
  EXPECT_TRUE(has(body, "Aucun appareil pour l&#39;instant."));
}

// A one-time message shows once; an unreadable status still gives a page with its
// error; the page follows the profile's language, else the browser's.
TEST_F(SettingsViewTest, FlashStatusErrorAndLanguage) {
  // The second get must not show the message, because view clears the flash after reading it.
  srv->setFlash(sess, true, "Langue enregistrée.");
  std::string body = get("/").body();
  EXPECT_TRUE(has(body, R"(<div class="flash ok" role="status">Langue enregistrée.</div>)"));
  EXPECT_FALSE(has(get("/").body(), "Langue enregistrée."));
  srv->setFlash(sess, false, "Révocation impossible");
  EXPECT_TRUE(
      has(get("/").body(), R"(<div class="flash error" role="status">Révocation impossible)"));

  // A status error still renders the page, with the localized message in place of the status.
  state->status = std::unexpected(i18n::New("service injoignable"));
  auto w = get("/");
  EXPECT_EQ(w.code(), 200);
  EXPECT_TRUE(has(w.body(), "État indisponible : service injoignable"));

  state->status = baseStatus();
  // With no saved language the browser's German is used, and the automatic choice is the one
  // checked.
  body = get("/", "de-DE,de").body();
  EXPECT_TRUE(has(body, R"(<html lang="de">)"));
  EXPECT_TRUE(has(body, "03.03.2025 14:05"));
  EXPECT_TRUE(has(body, R"(value="" checked)")) << "automatic language selected";
  // A saved language takes precedence over the browser's, and its dates follow that language's
  // format.
  state->language = "en";
  body = get("/", "de-DE,de").body();
  EXPECT_TRUE(has(body, R"(<html lang="en">)"));
  EXPECT_TRUE(has(body, "Mar 3, 2025 2:05 PM"));
  EXPECT_TRUE(has(body, R"(value="en" checked)"));
  EXPECT_TRUE(has(body, "<title>Fernhollow — settings</title>"));
}

// The folder move banner in its three states, and the pages that reload themselves.
TEST_F(SettingsViewTest, MoveBannerAndReload) {
  // 4 of 10 files and 1000 of 2000 bytes give the 50% shown by the running case.
  auto st = baseStatus();
  moveJob m;
  m.From = "/old";
  m.To = "/new";
  m.Files = 10;
  m.Done = 4;
  m.Bytes = 2000;
  m.DoneBytes = 1000;
  struct Case {
    std::string state;
    bool deleteOld;
    std::vector<std::string> want;
    std::set<std::string> forms;
    bool reload;
  } cases[] = {
      {std::string(kMoveRunning),
       false,
       {"Déplacement des photos en cours", "style=\"width: 50%\"",
        "50 % — 4 / 10 fichier(s), 1,0 ko / 2,0 ko"},
       {},
       true},
      {std::string(kMoveDone),
       true,
       {"4 fichier(s) vérifié(s) dans /new", "L&#39;ancien dossier /old a été vidé."},
       {"move/ack"},
       false},
      {std::string(kMoveDone),
       false,
       {"L&#39;ancien dossier /old est conservé."},
       {"move/ack"},
       false},
      {std::string(kMoveFailed),
       false,
       {"class=\"flash error banner\" id=\"move\"", "Déplacement arrêté : disque plein",
        "Ancien dossier : /old"},
       {"move/retry", "move/ack"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.state);
    m.State = c.state;
    m.DeleteOld = c.deleteOld;
    m.Err = c.state == kMoveFailed ? "disque plein" : "";
    st.Move = m;
    state->status = st;
    std::string body = get("/").body();
    for (auto& w : c.want)
      EXPECT_TRUE(has(body, w)) << w;
    // Only the running move makes the page reload itself every 3 seconds.
    EXPECT_EQ(has(body, R"(<meta http-equiv="refresh" content="3">)"), c.reload);
    // The banner is the slice from <main up to the first <section, so only the banner's own forms
    // are collected.
    std::string banner =
        body.substr(body.find("<main"), body.find("<section") - body.find("<main"));
    std::set<std::string> seen;
    for (auto& f : formsOf(banner))
      seen.insert(f.action);
    EXPECT_EQ(seen, c.forms);
  }
  st.Move.reset();
  // A zone still pending confirmation reloads the page every 10 seconds while the emailed link is
  // awaited.
  st.RelayZone = ctlRelayZone{"lea@example.org", "", true, {}, ""};
  state->status = st;
  std::string body = get("/").body();
  EXPECT_TRUE(has(body, R"(<meta http-equiv="refresh" content="10">)"));
  EXPECT_TRUE(has(body, "un e-mail a été envoyé à lea@example.org"));
}

// The pairing page: the QR code inline with its expiry and payload, and the phone
// app's card beside this build's update server.
TEST_F(SettingsViewTest, PairingPage) {
  // Needs zbarimg to read the rendered QR codes back.
  QB_REQUIRE_PROGRAM("zbarimg");
  auto sym = qrEncode("QB1:payload");
  ASSERT_TRUE(sym.has_value());
  auto png = qrPNG(*sym);
  ASSERT_TRUE(png.has_value());
  {
    std::lock_guard lock(srv->mu);
    sess->pairing = std::make_shared<const ctlPairing>(ctlPairing{"QB1:payload", *png, kAfternoon});
  }
  // The override's base URL has a trailing slash, and the app link must come out without a doubled
  // slash.
  version::ScopedOverride ov({"abc1234", "118", "https://downloads.example/agent/", "", "2m"});
  std::string body = get("/pair").body();
  EXPECT_TRUE(has(body, "Valable une seule fois, jusqu&#39;à 03/03/2025 à 14:05."));
  EXPECT_TRUE(has(body, R"(<pre class="payload" id="pair-payload">QB1:payload</pre>)"));
  EXPECT_TRUE(has(body, "https://downloads.example/agent/android/QuillBrook.apk"));

  // Both images read back as what they stand for.
  std::regex img(R"re(src="data:image/png;base64,([^"]+)")re");
  // Each inline PNG is decoded, written to a temp file and read with zbarimg. The pairing QR comes
  // first in the page, then the app's.
  std::vector<std::string> read;
  base::TempDir dir;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), img); it != std::sregex_iterator();
       ++it) {
    // The attribute escapes "+" as a character reference, as browsers read it.
    std::string text = (*it)[1].str();
    // Undoes the attribute's escaping so the base64 text decodes.
    for (size_t p; (p = text.find("&#43;")) != std::string::npos;)
      text.replace(p, 5, "+");
    auto bytes = base::Base64Decode(text);
    ASSERT_TRUE(bytes.has_value());
    std::string f = dir.path() + base::Sprintf("/%d.png", static_cast<int>(read.size()));
    ASSERT_TRUE(base::WriteFile(f, *bytes));
    read.push_back(testing::zbarRead(f));
  }
  EXPECT_EQ(read, (std::vector<std::string>{
                      "QB1:payload", "https://downloads.example/agent/android/QuillBrook.apk"}));

  // With updates off there is no app link, so the app card disappears.
  version::ScopedOverride off({"abc1234", "118", "off", "", "2m"});
  body = get("/pair").body();
  EXPECT_FALSE(has(body, "Pas encore l&#39;application")) << "no app card with updates off";
}

TEST(SettingsViewHelpers, ConsoleURLsAndAppLink) {
  struct Case {
    const char* why;
    base::Result<std::vector<std::string>> addrs;
    std::vector<std::string> want;
  } cases[] = {
      {"IPv4 kept, IPv6 dropped",
       std::vector<std::string>{"192.168.1.5:47822", "[fd00::5]:47822", "10.0.0.2:47822"},
       {"https://192.168.1.5:47822/", "https://10.0.0.2:47822/"}},
      {"only IPv6", std::vector<std::string>{"[fd00::5]:47822"}, {}},
      {"interfaces unreadable", std::unexpected(base::Errorf("boom")), {}},
  };
  for (auto& c : cases)
    EXPECT_EQ(consoleURLsFrom(c.addrs), c.want) << c.why;
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(base::Sprintf("10.0.0.%d:1", i));
  // 20 IPv4 inputs are cut to the 16-address cap.
  EXPECT_EQ(consoleURLsFrom(many).size(), 16u);

  // After trailing slashes are trimmed each of these is empty or "off", so no link is made.
  for (const char* base : {"", "off", "/", "off/"})
    EXPECT_TRUE(appDownloadFrom(base).URL.empty()) << base;
  auto a = appDownloadFrom("https://dl.example/x//");
  EXPECT_EQ(a.URL, "https://dl.example/x/android/QuillBrook.apk");
  // The QR is checked only for the PNG file signature.
  EXPECT_TRUE(a.QR.starts_with("\x89PNG"));
}

}  // namespace
}  // namespace agent
