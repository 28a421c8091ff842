// The one web handler behind every browser face: the local settings pages opened by a
// single-use link, the remote console and the DSM front. It owns the links, the browser
// sessions with their anti-forgery tokens and one-time messages, the security headers
// of every answer and the routing of a signed-in request. Every action goes through a
// controller chosen per session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/controller.h"
#include "agent/photos.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "htmltemplate/template.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "httpserver/server.h"
#include "i18n/i18n.h"
#include "logging/logging.h"

namespace agent {

class settingsServer;

// The cookie every front's sessions travel in.
inline constexpr std::string_view kSessionCookie = "quillbrook_session";
// A form body past this many bytes reads as empty.
inline constexpr size_t kMaxFormBody = 64 << 10;

// A single-use entry link: the page it opens ("", "pair" or "photos") and the profile
// (empty: the controller's own).
struct entry {
  std::string page;
  std::string profile;
};

// The front a session was made by; a session is accepted only by its own front.
enum class sessionFront { local, console, dsm };

// One browser session. Every field is read and written under the server's `mu`.
struct settingsSession {
  std::string csrf;
  std::string flash;
  bool flashOK = false;
  std::shared_ptr<const ctlPairing> pairing;
  std::string dest;
  std::string profile;
  std::string user;
  controllerPtr owner;
  std::string base;
  std::string browse;
  std::string tab;
  std::string accept;
  std::string remote;
  base::Time seen;
  sessionFront front = sessionFront::local;
  // The administrator flag the DSM account's controller was made with.
  bool admin = false;
};
using sessionPtr = std::shared_ptr<settingsSession>;

// The remote console and the DSM front take over every request of their mode.
class consoleFront {
 public:
  virtual ~consoleFront() = default;
  virtual void serve(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r) = 0;
  // Re-binds a password session to its profile's current console hash.
  virtual void refresh(settingsServer&, const sessionPtr&) {}
};
class dsmFront {
 public:
  virtual ~dsmFront() = default;
  virtual void serve(settingsServer& s, httpserver::ResponseWriter& w, httpserver::Request& r) = 0;
};

// The loopback listener of a local server; closing it (or destroying it) stops serving.
class settingsListener {
 public:
  settingsListener() = default;
  ~settingsListener() { Close(); }
  settingsListener(const settingsListener&) = delete;
  settingsListener& operator=(const settingsListener&) = delete;
  void Close();

 private:
  friend class settingsServer;
  std::unique_ptr<httpserver::Server> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// The five headers every answer of every front carries; the DSM front's pages live in
// a frame of DSM's own origin.
void setSecurityHeaders(httpserver::Headers& h, bool dsm);

// Answers the static files of every front: the style sheet, font and logo, and the
// photo viewer's script. False when the path is none of them.
bool serveStatic(httpserver::ResponseWriter& w, const httpserver::Request& r);

// The URL-encoded form of a body, pair by pair ("+" read as a space); pairs with bad
// escapes or ";" are left out.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body);
// The first value of a form key, "" when absent.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key);
// The first cookie of that name in the request's Cookie headers.
std::optional<std::string> requestCookie(const httpserver::Request& r, std::string_view name);

class settingsServer {
 public:
  settingsServer(controllerPtr c, logging::Logger l);
  settingsServer(const settingsServer&) = delete;
  settingsServer& operator=(const settingsServer&) = delete;

  controllerPtr ctl;
  std::function<base::Result<std::string>(std::string_view initial, std::string_view title)> pick;
  logging::Logger log;
  std::string addr;
  std::function<base::Result<void>(std::string_view path)> openLocal;
  std::shared_ptr<dsmFront> dsm;
  std::shared_ptr<consoleFront> console;
  std::function<controllerPtr(std::string_view account, bool admin)> dsmCtl;
  // The gallery libraries of the photo pages.
  std::shared_ptr<photoLibs> photos = std::make_shared<photoLibs>();
  // Page sets replacing the built-in ones (tests); a page that has neither answers 404.
  std::optional<htmltemplate::Set> settingsPage;
  std::optional<htmltemplate::Set> photosPage;

  // Listens on a free loopback port, sets addr and serves from a background thread.
  base::Result<std::unique_ptr<settingsListener>> listen();
  // A fresh single-use link to a page for a profile.
  std::string EntryURLFor(std::string_view page, std::string_view profile);

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);
  void open(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The session of the request's cookie (its identifier and the session, none when the
  // cookie is missing, unknown, or belongs to another front).
  std::pair<std::string, sessionPtr> session(const httpserver::Request& r);
  void handle(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& id,
              const sessionPtr& sess, std::string_view origin);

  controllerPtr accountCtl(const sessionPtr& sess);
  controllerPtr ctlFor(const sessionPtr& sess);
  static i18n::Lang reqLang(const httpserver::Request& r);
  i18n::Lang langOf(const sessionPtr& sess);
  std::string tr(const sessionPtr& sess, std::string_view fr, std::span<const base::Arg> args = {});
  void redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, const sessionPtr& sess,
                std::string_view path);
  void setFlash(const sessionPtr& sess, bool ok, std::string text);
  void switchProfile(const sessionPtr& sess, std::string_view id);
  // Makes a pairing for the session's profile; a failure leaves a one-time message.
  void newPairing(const sessionPtr& sess);

  // Records a new session under a fresh identifier and returns that identifier.
  std::string addSession(const sessionPtr& sess);
  // Forgets the session of that identifier.
  void removeSession(const std::string& id);
  // The front this server serves.
  sessionFront front() const;

  // The routes behind a session.
  void render(httpserver::ResponseWriter& w, httpserver::Request& r, const sessionPtr& sess,
              std::string_view page);
  void post(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& id,
            const sessionPtr& sess, const std::vector<std::pair<std::string, std::string>>& form);
  // A POST reaches it for "/photos/open" with the form its anti-forgery check read.
  void servePhotos(httpserver::ResponseWriter& w, httpserver::Request& r, const sessionPtr& sess,
                   const std::vector<std::pair<std::string, std::string>>* form = nullptr);
  // The library of the session's photos folder and the status it was chosen by.
  base::Result<std::shared_ptr<gallery::Library>> library(const sessionPtr& sess, ctlStatus& st);
  // Fills the viewer's fields for item f of list `from`; false when it cannot be shown.
  bool photoViewer(htmltemplate::Map& view, gallery::Library& lib, const std::string& f,
                   const std::string& from, bool autoPlay, gallery::Item* shown);
  void renderPhotos(httpserver::ResponseWriter& w, htmltemplate::Map view);

  std::mutex mu;

 private:
  // Links and sessions are keyed by the SHA-256 of their token, so that looking one up
  // never compares the secret itself byte by byte; the token is kept beside it and
  // compared in constant time.
  std::map<std::string, std::pair<std::string, entry>> entries_;
  std::map<std::string, std::pair<std::string, sessionPtr>> sessions_;
};

std::shared_ptr<settingsServer> newSettingsServer(controllerPtr c, logging::Logger l);

}  // namespace agent
