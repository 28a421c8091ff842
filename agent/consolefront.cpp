// The console front: routing before the settings routes, sign-out, the validity of a
// session, and the DSM hand-off ticket.
#include "agent/consolefront.h"

#include "agent/cmdutil.h"
#include "agent/dsmtickets.h"
#include "agent/userpipe.h"
#include "base/encoding.h"
#include "base/io.h"
#include "i18n/i18n.h"
#include "lan/detail/api.h"

namespace agent {

remoteConsole::remoteConsole(platform::Paths paths, restartFunc restart_fn, logging::Logger logger)
    : p(std::move(paths)), restart(std::move(restart_fn)), log(std::move(logger)) {
  // started takes the default clock at construction; the tests replace now and then set started
  // again, since the setup hour counts from it.
  started = now();
}

std::shared_ptr<settingsServer> newConsoleServer(const platform::Paths& p,
                                                 const logging::Logger& log,
                                                 const restartFunc& restart) {
  // The server's own controller is bound to the empty profile reference; sessions carry
  // controllers of their own.
  auto srv = newSettingsServer(std::make_shared<localController>(p, true, restart, ""), log);
  // Nothing of the computer's desktop is reachable from another machine.
  srv->pick = nullptr;
  srv->openLocal = nullptr;
  // The console front shares the paths, restart function and logger given here.
  srv->console = std::make_shared<remoteConsole>(p, restart, log);
  return srv;
}

void remoteConsole::serve(settingsServer& s, httpserver::ResponseWriter& w,
                          httpserver::Request& r) {
  // The expected origin is rebuilt from the request's host; it checks the Origin of a sign-out
  // here and is passed on to the sign-in page and the settings routes.
  const std::string origin = "https://" + r.host;
  // Static files are served before any session lookup; /dsm-open is special only when DSM
  // controllers exist, otherwise it falls through and leads to the sign-in like any page without a
  // session.
  if (serveStatic(w, r)) return;
  if (r.path == "/login") return login(s, w, r, origin);
  if (r.path == "/dsm-open" && s.dsmCtl) return dsmOpen(s, w, r);
  auto [id, sess] = s.session(r);
  // An invalid session is removed from the server, not just ignored, so its cookie finds nothing
  // afterwards.
  if (sess && !valid(s, sess)) {
    s.removeSession(id);
    sess = nullptr;
  }
  if (sess) {
    // Every route but POST /logout goes to the settings server with the session.
    if (!(r.method == "POST" && r.path == "/logout")) return s.handle(w, r, id, sess, origin);
    std::string o = r.header.Get("Origin");
    // A missing Origin is accepted; a present but different one is refused and the session stays.
    if (!o.empty() && o != origin) {
      httpserver::Error(w, i18n::T(settingsServer::reqLang(r), "origine refusée"), 403);
      return;
    }
    std::string body;
    // A read failure or a body past kMaxFormBody leaves the body empty, so the token cannot match.
    if (auto b = base::ReadAll(r.body(), kMaxFormBody, base::Errorf("form too large")); b)
      body = std::move(*b);
    std::string token = formValue(parseForm(body), "csrf");
    std::string want;
    {
      std::lock_guard lock(s.mu);
      want = sess->csrf;
    }
    // With an empty or wrong token the session stays, but the reply is still the redirect to the
    // sign-in.
    if (!want.empty() && base::ConstantTimeEqual(token, want)) s.removeSession(id);
  }
  // Requests without a valid session and every sign-out attempt end here.
  httpserver::Redirect(w, r, "/login", 303);
}

bool remoteConsole::valid(settingsServer& s, const sessionPtr& sess) {
  std::string remote, profile, user;
  base::Time seen;
  bool admin = false;
  {
    // The fields are copied under the lock, so the checks below run on one snapshot without
    // holding it through configuration reads and callbacks.
    std::lock_guard lock(s.mu);
    remote = sess->remote;
    profile = sess->profile;
    user = sess->user;
    seen = sess->seen;
    admin = sess->admin;
  }
  const base::Time t = now();
  // A session holds a password hash (remote) or a DSM account (user); with neither it is over.
  if (remote.empty() && user.empty()) return false;
  // Strictly greater: a session exactly kConsoleIdle old is still valid, and each valid request
  // moves seen, so the limit slides with use.
  if (t.Sub(seen) > kConsoleIdle) return false;
  if (!user.empty() && s.dsmCtl) {
    // The account's rights are those DSM gives it now, not those of its sign-in.
    bool isAdmin = dsmAdmin && dsmAdmin(user);
    // The controller is rebuilt only when the rights differ; an unset dsmAdmin reads as no
    // administrator rights.
    if (isAdmin != admin) {
      controllerPtr c = s.dsmCtl(user, isAdmin);
      std::lock_guard lock(s.mu);
      sess->owner = std::move(c);
      sess->admin = isAdmin;
    }
  }
  // Password sessions keep the profile's hash from sign-in: a changed or cleared password, a
  // removed profile or an unreadable configuration ends them.
  if (!remote.empty()) {
    auto cfg = loadConfig(p);
    if (!cfg) return false;
    auto prof = cfg->Profile(profile);
    if (!prof || prof->console_hash != remote) return false;
  }
  std::lock_guard lock(s.mu);
  // seen moves only once every check has passed.
  sess->seen = t;
  return true;
}

void remoteConsole::refresh(settingsServer& s, const sessionPtr& sess) {
  std::string profile;
  {
    std::lock_guard lock(s.mu);
    profile = sess->profile;
  }
  auto cfg = loadConfig(p);
  if (!cfg) return;
  auto prof = cfg->Profile(profile);
  if (!prof) return;
  std::lock_guard lock(s.mu);
  // The session takes the current hash, so the one that changed the password survives valid()
  // while the profile's other sessions keep the old hash and end. Nothing changes when the
  // configuration or profile cannot be read.
  sess->remote = prof->console_hash;
}

void remoteConsole::dsmOpen(settingsServer& s, httpserver::ResponseWriter& w,
                            httpserver::Request& r) {
  // take consumes the ticket: a second use, a stale ticket, a missing t or an invalid account name
  // all lead back to the sign-in with expired=1.
  auto t = dsmTickets().take(r.QueryValue("t"), now());
  if (!t.ok || !dsmUserValid(t.user)) {
    httpserver::Redirect(w, r, "/login?expired=1", 303);
    return;
  }
  controllerPtr c = s.dsmCtl(t.user, t.admin);
  bool made = false;
  // A controller returned by dsmAutoProfile replaces the account's own one and adds the welcome
  // flash.
  if (dsmAutoProfile && c) {
    if (controllerPtr bound = dsmAutoProfile(c)) {
      c = std::move(bound);
      made = true;
    }
  }
  auto sess = std::make_shared<settingsSession>();
  sess->front = sessionFront::console;
  sess->csrf = randomToken();
  // The session has a user and no remote hash, so valid() treats it as a DSM session.
  sess->user = t.user;
  sess->admin = t.admin;
  sess->owner = c;
  sess->base = "/";
  sess->seen = now();
  if (made) {
    sess->flash = i18n::T(settingsServer::reqLang(r),
                          "Votre profil Fernhollow est prêt : appairez maintenant votre appareil.");
    sess->flashOK = true;
  }
  std::string id = s.addSession(sess);
  // A DSM sign-in arrives from DSM's own pages, another site: Lax lets that first
  // navigation carry the cookie.
  w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                   "; Path=/; HttpOnly; Secure; SameSite=Lax");
  // Only the host part of the peer address is logged.
  log.Info("console à distance : ouverte depuis DSM",
           {{"compte", t.user}, {"adresse", lan::detail::hostOf(r.remote_addr)}});
  httpserver::Redirect(w, r, "/", 303);
}

}  // namespace agent
