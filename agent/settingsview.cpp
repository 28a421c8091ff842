/*
 * Builds the settings page in two steps. settingsServer::view gathers a settingsView from three
 * sources: the session (read under the server's mutex), the session's controller and account
 * controller, and environment flags. viewValue then turns that struct into the nested template Map
 * the page reads. render joins the two steps: it picks the template set, builds the view, runs the
 * template in the view's language into a string, and only then sends it. Small helpers supply the
 * phone app link and its QR, the console URLs from local addresses, and the capped trash rows with
 * pending entries counted apart.
 */
#include "agent/settingsview.h"

#include <algorithm>
#include <map>

#include "agent/cmdutil.h"
#include "agent/pages.h"
#include "agent/qrcode.h"
#include "agent/settings.h"
#include "lan/addrs.h"
#include "version/version.h"

namespace agent {

using htmltemplate::List;
using htmltemplate::Map;
using htmltemplate::Value;

namespace {

// The phone app's QR is drawn smaller than the pairing one: it is only scanned once.
constexpr int kAppQRSize = 320;
// The console card lists at most this many addresses.
constexpr int kConsoleAddrs = 16;

// A zero time becomes an empty Value, so the template sees no date at all rather than the zero
// instant.
Value timeValue(const base::Time& t) {
  if (t.IsZero()) return Value();
  return Value(t);
}

// The size is known up front, so the list is reserved once and then filled in the vector's order.
Value texts(const std::vector<std::string>& v) {
  List l;
  l.reserve(v.size());
  for (const auto& s : v)
    l.push_back(Value(s));
  return Value(std::move(l));
}

// Percent and Running are computed by moveJob at conversion time, so the template gets plain
// numbers and flags instead of calling back into the job.
Value moveValue(const moveJob& m) {
  return Value(Map{{"Profile", Value(m.Profile)},
                   {"From", Value(m.From)},
                   {"To", Value(m.To)},
                   {"DeleteOld", Value(m.DeleteOld)},
                   {"State", Value(m.State)},
                   {"Files", Value(m.Files)},
                   {"Done", Value(m.Done)},
                   {"Bytes", Value(m.Bytes)},
                   {"DoneBytes", Value(m.DoneBytes)},
                   {"Err", Value(m.Err)},
                   {"Started", timeValue(m.Started)},
                   {"Finished", timeValue(m.Finished)},
                   {"Percent", Value(m.Percent())},
                   {"Running", Value(m.Running())}});
}

// The optional parts (Move, RelayZone, RelayFetch) become keys only when present, so the template
// can branch on the key. Relay is always set, as an empty list when there are no links.
Value statusValue(const ctlStatus& s) {
  Map m{{"Running", Value(s.Running)},
        {"Name", Value(s.Name)},
        {"AgentID", Value(s.AgentID)},
        {"Dest", Value(s.Dest)},
        {"DestOK", Value(s.DestOK)},
        {"DestProblem", Value(s.DestProblem)},
        {"Free", Value(s.Free)},
        {"Devices", Value(s.Devices)},
        {"Received", Value(s.Received)},
        {"LastReceived", timeValue(s.LastReceived)},
        {"KeyExported", Value(s.KeyExported)},
        {"ProfileID", Value(s.ProfileID)},
        {"ProfileName", Value(s.ProfileName)},
        {"Profiles", Value(s.Profiles)},
        {"OtherDisk", Value(s.OtherDisk)},
        {"NoProfile", Value(s.NoProfile)},
        {"DSMSetup", Value(s.DSMSetup)},
        {"DSMWait", Value(s.DSMWait)},
        {"Console", Value(s.Console)},
        {"ConsolePort", Value(s.ConsolePort)},
        {"RelayOn", Value(s.RelayOn)},
        {"Version", Value(s.Version)},
        {"Serial", Value(s.Serial)},
        {"Notes", texts(s.Notes)}};
  // With no move job the "Move" key is absent, which is how the page knows to hide the move
  // banner.
  if (s.Move) m["Move"] = moveValue(*s.Move);
  List links;
  for (const auto& l : s.Relay)
    links.push_back(Value(Map{{"AccountID", Value(l.AccountID)},
                              {"Device", Value(l.Device)},
                              {"LinkedAt", timeValue(l.LinkedAt)}}));
  // Set even when empty, so the template can range over it without testing for its presence.
  m["Relay"] = Value(std::move(links));
  if (s.RelayZone)
    m["RelayZone"] = Value(Map{{"Email", Value(s.RelayZone->Email)},
                               {"AccountID", Value(s.RelayZone->AccountID)},
                               {"Pending", Value(s.RelayZone->Pending)},
                               {"LinkedAt", timeValue(s.RelayZone->LinkedAt)},
                               {"URL", Value(s.RelayZone->URL)}});
  if (s.RelayFetch)
    m["RelayFetch"] = Value(Map{{"LastRun", timeValue(s.RelayFetch->LastRun)},
                                {"LastError", Value(s.RelayFetch->LastError)},
                                {"Fetched", Value(s.RelayFetch->Fetched)},
                                {"Waiting", Value(s.RelayFetch->Waiting)},
                                {"LastFetched", timeValue(s.RelayFetch->LastFetched)}});
  return Value(std::move(m));
}

// The device's settings are nested as their own map under "Settings", mirroring the struct's
// layout.
Value deviceValue(const lan::Device& d) {
  return Value(Map{{"ID", Value(d.ID)},
                   {"Name", Value(d.Name)},
                   {"CreatedAt", timeValue(d.CreatedAt)},
                   {"LastSeen", timeValue(d.LastSeen)},
                   {"Revoked", Value(d.Revoked)},
                   {"Resend", Value(d.Resend)},
                   {"Settings", Value(Map{{"FreeSpace", Value(d.Settings.FreeSpace)},
                                          {"PCDeletions", Value(d.Settings.PCDeletions)},
                                          {"TrashDeletions", Value(d.Settings.TrashDeletions)}})},
                   {"ProfileID", Value(d.ProfileID)},
                   {"CanView", Value(d.CanView)},
                   {"Folder", Value(d.Folder)}});
}

// Flattens the trash entry's fields beside the resolved device name, so each row is one flat map.
Value trashValue(const trashView& t) {
  return Value(Map{{"ItemID", Value(t.Entry.ItemID)},
                   {"DeviceID", Value(t.Entry.DeviceID)},
                   {"Path", Value(t.Entry.Path)},
                   {"TrashPath", Value(t.Entry.TrashPath)},
                   {"Pending", Value(t.Entry.Pending)},
                   {"CreatedAt", timeValue(t.Entry.CreatedAt)},
                   {"TrashedAt", timeValue(t.Entry.TrashedAt)},
                   {"Device", Value(t.Device)}});
}

// Each listed entry is reduced to its name and path. Up/Parent give the link to the folder above,
// and Err carries a listing failure to the page.
Value browseValue(const folderList& f) {
  List entries;
  for (const auto& e : f.Entries)
    entries.push_back(Value(Map{{"Name", Value(e.Name)}, {"Path", Value(e.Path)}}));
  return Value(Map{{"Dir", Value(f.Dir)},
                   {"Up", Value(f.Up)},
                   {"Parent", Value(f.Parent)},
                   {"Entries", Value(std::move(entries))},
                   {"Err", Value(f.Err)}});
}

}  // namespace

appLink appDownloadFrom(std::string_view base) {
  while (base.ends_with('/'))
    base.remove_suffix(1);
  if (base.empty() || base == "off") return {};
  appLink a;
  a.URL = std::string(base) + "/android/QuillBrook.apk";
  // If either encoding or PNG drawing fails, QR stays empty but the URL is still returned, so the
  // page can show the link without an image.
  if (auto sym = qrEncode(a.URL); sym)
    if (auto png = qrPNG(*sym, kAppQRSize); png) a.QR = std::move(*png);
  return a;
}

appLink appDownload() {
  return appDownloadFrom(version::DefaultBaseURL());
}

// A failed address read gives an empty list. The cap is checked before each append, and skipped
// IPv6 entries do not count toward it, so up to kConsoleAddrs IPv4 URLs are kept: 20 IPv4 inputs
// give 16.
std::vector<std::string> consoleURLsFrom(const base::Result<std::vector<std::string>>& addrs) {
  std::vector<std::string> out;
  if (!addrs) return out;
  for (const auto& a : *addrs) {
    if (out.size() == kConsoleAddrs) break;
    // "[v6]:port" entries: a browser on the LAN reaches the console by its IPv4 address.
    if (a.starts_with('[')) continue;
    out.push_back("https://" + a + "/");
  }
  return out;
}

std::vector<std::string> consoleURLs(int64_t port) {
  // Asks for at most kConsoleAddrs addresses. The int64 port is narrowed to int for the LAN
  // helper.
  return consoleURLsFrom(lan::LocalAddrs(static_cast<int>(port), kConsoleAddrs));
}

// Appends to v: Pending is incremented, not reset, and rows are pushed after any already there.
// Pending entries are counted even after the row cap is reached. For example, 250 ordinary entries
// plus 3 pending give 200 rows and Pending 3. Device names come from v.Devices, so that list must
// be filled first.
void fillTrash(settingsView& v, const std::vector<ingest::TrashEntry>& entries) {
  std::map<std::string, std::string, std::less<>> names;
  // For a duplicate device ID, emplace keeps the first name seen.
  for (const auto& d : v.Devices)
    names.emplace(d.ID, d.Name);
  for (const auto& e : entries) {
    if (e.Pending) {
      ++v.Pending;
      continue;
    }
    // Once the cap is reached the loop keeps going instead of breaking, so pending entries further
    // down are still counted.
    if (v.Trash.size() == kTrashRows) continue;
    auto it = names.find(e.DeviceID);
    // An ID missing from the listed devices gives an empty name rather than failing.
    v.Trash.push_back({e, it == names.end() ? std::string() : it->second});
  }
}

// Scalar fields are always set. Pairing, Browse, Wizard and AppQR become keys only when present,
// so the template can test for them. PNG data goes in through Value::Bytes rather than as text.
Value viewValue(const settingsView& v) {
  Map m{{"Lang", Value(v.Lang)},
        {"LangChoice", Value(v.LangChoice)},
        {"Tab", Value(v.Tab)},
        {"Base", Value(v.Base)},
        {"DSM", Value(v.DSM)},
        {"OS", Value(v.OS)},
        {"Remote", Value(v.Remote)},
        {"OnDSM", Value(v.OnDSM)},
        {"Headless", Value(v.Headless)},
        {"Console", texts(v.Console)},
        {"Page", Value(v.Page)},
        {"CSRF", Value(v.CSRF)},
        {"Flash", Value(v.Flash)},
        {"FlashOK", Value(v.FlashOK)},
        {"Status", statusValue(v.Status)},
        {"StErr", Value(v.StErr)},
        {"Dest", Value(v.Dest)},
        {"Pending", Value(v.Pending)},
        {"AppURL", Value(v.AppURL)}};
  List devices;
  for (const auto& d : v.Devices)
    devices.push_back(deviceValue(d));
  m["Devices"] = Value(std::move(devices));
  if (v.Pairing)
    m["Pairing"] = Value(Map{{"Text", Value(v.Pairing->Text)},
                             {"PNG", Value::Bytes(v.Pairing->PNG)},
                             {"Expires", timeValue(v.Pairing->Expires)}});
  List trash;
  for (const auto& t : v.Trash)
    trash.push_back(trashValue(t));
  m["Trash"] = Value(std::move(trash));
  List profiles;
  for (const auto& p : v.Profiles)
    profiles.push_back(
        Value(Map{{"ID", Value(p.ID)}, {"Name", Value(p.Name)}, {"Dest", Value(p.Dest)}}));
  m["Profiles"] = Value(std::move(profiles));
  if (v.Browse) m["Browse"] = browseValue(*v.Browse);
  if (v.Wizard)
    m["Wizard"] = Value(Map{{"Root", Value(v.Wizard->Root)},
                            {"Accounts", texts(v.Wizard->Accounts)},
                            {"Me", Value(v.Wizard->Me)}});
  // An empty QR (updates off or drawing failed) leaves the key out, so the page shows no app
  // image.
  if (!v.AppQR.empty()) m["AppQR"] = Value::Bytes(v.AppQR);
  return Value(std::move(m));
}

// Session fields are copied in one locked block and the flash is cleared there. Controller calls
// happen after the lock is released. A failed status read leaves Status at its defaults (NoProfile
// and DSMSetup false), so the rest of the page is still built.
settingsView settingsServer::view(std::string_view page, const sessionPtr& sess) {
  settingsView v;
  v.Page = std::string(page);
  std::shared_ptr<const ctlPairing> pairing;
  std::string dest, browse;
  bool hasOwner = false;
  {
    std::lock_guard lock(mu);
    // Default values when the session has none set.
    v.Tab = sess->tab.empty() ? std::string("home") : sess->tab;
    v.Base = sess->base.empty() ? std::string("/") : sess->base;
    v.CSRF = sess->csrf;
    v.Flash = sess->flash;
    v.FlashOK = sess->flashOK;
    v.Pairing = sess->pairing;
    dest = sess->dest;
    browse = sess->browse;
    v.Remote = !sess->remote.empty();
    hasOwner = sess->owner != nullptr;
    // Shown once.
    sess->flash.clear();
  }
  // An owner controller marks a console session, which gets the in-page chooser instead of the
  // computer's folder dialog.
  v.DSM = hasOwner;

  controllerPtr pc = ctlFor(sess);
  if (auto st = pc->Status(); st) {
    v.Status = std::move(*st);
  } else {
    // The error is localized for the session's language here, because the template only prints
    // StErr.
    v.StErr = i18n::Localize(langOf(sess), st.error());
  }
  // Only the pairing page pays for building the app link and drawing its QR.
  if (page == "/pair") {
    appLink a = appDownload();
    v.AppURL = std::move(a.URL);
    v.AppQR = std::move(a.QR);
  }

  controllerPtr ac = accountCtl(sess);
  // Capabilities are found by dynamic_cast on the account controller. The wizard is skipped on
  // /browse, so the chooser wins when both could show.
  if (auto* ds = dynamic_cast<const dsmSetupper*>(ac.get());
      ds && v.Status.DSMSetup && page != "/browse")
    v.Wizard = ds->Wizard(dest);
  if (auto* fb = dynamic_cast<const folderBrowser*>(ac.get()); fb && page == "/browse") {
    // The folder to list comes from the session's browse folder, then the chosen destination.
    // Failing both, it comes from a fresh status read, since v.Status may be empty after an error.
    std::string dir = !browse.empty() ? browse : dest;
    if (dir.empty())
      if (auto st = pc->Status(); st) dir = st->Dest;
    v.Browse = fb->Browse(dir);
  }
  // A failed profile read leaves the list empty without an error on the page.
  if (auto ps = ac->Profiles(); ps) v.Profiles = std::move(*ps);

  v.OnDSM = envIsOne("QUILLBROOK_DSM");
  // OnDSM forces Headless as well.
  v.Headless = onHeadless() || v.OnDSM;
  v.OS = std::string(version::OS());
  // No console URLs when the server has a dsm front or no console port. The local addresses are
  // read fresh on each page.
  if (!dsm && v.Status.ConsolePort != 0) v.Console = consoleURLs(v.Status.ConsolePort);
  // A folder picked on the page but not yet saved takes precedence over the profile's destination.
  v.Dest = dest.empty() ? v.Status.Dest : dest;

  // Devices and trash are read only for the tabbed page and only once a profile exists. Devices
  // come first because fillTrash names rows from v.Devices. A failed read of either leaves its
  // list empty.
  if (page == "/" && !v.Status.NoProfile) {
    if (auto ds = pc->Devices(); ds) v.Devices = std::move(*ds);
    if (auto tr = pc->Trash(); tr) fillTrash(v, *tr);
  }
  v.Lang = langOf(sess);
  v.LangChoice = pc->Language();
  return v;
}

// Answers 404 when no template set is available. Otherwise the whole page is built in memory
// before the headers and body are written.
void settingsServer::render(httpserver::ResponseWriter& w, httpserver::Request& r,
                            const sessionPtr& sess, std::string_view page) {
  // A settingsPage set on the server takes precedence over the named page set.
  const htmltemplate::Set* set = settingsPage ? &*settingsPage : pageSet(kSettingsPage);
  if (!set) {
    httpserver::NotFound(w);
    return;
  }
  settingsView v = view(page, sess);
  std::string out;
  if (auto e = execLang(*set, out, viewValue(v), v.Lang); !e) {
    // The page is built whole before anything is sent, so a failure is answered as one
    // rather than as a cut page.
    log.Warn("page de réglages", {{"erreur", e.error()}});
    httpserver::Error(w, i18n::T(reqLang(r), "erreur interne"), 500);
    return;
  }
  // The header is set before Write, since it must go out with the body. The write's result is
  // discarded.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(out);
}

}  // namespace agent
