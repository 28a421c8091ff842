#include "agent/dsmfront.h"

#include <boost/url/parse.hpp>

#include "agent/dsmtickets.h"
#include "agent/userpipe.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "httpserver/server.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

// The French source text is translated to the request's language before httpserver::Error writes
// it with the code.
void refuse(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view fr,
            int code) {
  httpserver::Error(w, i18n::T(settingsServer::reqLang(r), fr), code);
}

// The host name of an origin, without port or IPv6 brackets; empty when it has none.
std::string originHost(std::string_view origin) {
  // A string without a scheme, such as "nas:5001", parses with "nas" as its scheme and no
  // authority, so it yields empty.
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return {};
  // A user part has no place in an origin; refusing it keeps "user@host" from naming
  // a console on another host than the one the browser shows.
  if (u->has_userinfo()) return {};
  std::string host;
  // An IPv6 host is returned without brackets, which dsmConsoleAddress adds back. An IPvFuture
  // host is refused.
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      host = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
      return {};
    default:
      // host() gives the percent-decoded host, so "ev%20il" becomes "ev il" and is caught by the
      // character check in dsmConsoleAddress.
      host = u->host();
  }
  return host;
}

}  // namespace

std::string encodeDSMFrontInfo(const dsmFrontInfo& info) {
  base::Json j = base::Json::object();
  j["port"] = info.port;
  j["secret"] = info.secret;
  return base::DumpJSON(j);
}

base::Result<dsmFrontInfo> decodeDSMFrontInfo(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j) return std::unexpected(j.error());
  base::JsonFields f(*j);
  // A JSON value that is not an object is refused. A missing or mistyped field fails in its
  // reader, and the error is passed back.
  if (!f.ok()) return base::Fail(base::New("dsm-front.json: not an object"));
  dsmFrontInfo info;
  QB_RETURN_IF_ERROR(f.Int("port", info.port));
  QB_RETURN_IF_ERROR(f.Str("secret", info.secret));
  return info;
}

base::Result<void> writeDSMFrontInfo(std::string_view stateDir, const dsmFrontInfo& info) {
  // A new file every time: a file left with wider rights (or replaced by a link) is
  // never written through, and a reader never sees half a secret.
  return base::WriteFileAtomic(base::JoinPath(stateDir, kDSMFrontFile), encodeDSMFrontInfo(info),
                               {.mode = 0600});
}

base::Result<dsmFrontInfo> readDSMFrontInfo(std::string_view stateDir) {
  auto data = base::ReadFile(base::JoinPath(stateDir, kDSMFrontFile), 1 << 16);
  if (!data) return std::unexpected(data.error());
  return decodeDSMFrontInfo(*data);
}

int64_t dsmFrontPort(const config::Config& cfg) {
  return cfg.ListenPort() + 1;
}

std::string dsmConsoleAddress(std::string_view origin, int64_t consolePort) {
  std::string host = originHost(origin);
  if (host.empty() || host.find_first_of("/\\ @") != std::string::npos) return {};
  // Any colon left marks an IPv6 literal: "fe80::1" becomes "[fe80::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(consolePort) + "/";
}

std::string dsmLauncher(std::string_view lang, std::string_view base, std::string_view console) {
  using httpserver::HTMLEscape;
  // The console address is formatted into the translated note first, so the whole note is escaped
  // once, further down.
  std::string note = i18n::T(lang,
                             "La première fois, le navigateur dit que le certificat n'est pas "
                             "reconnu : c'est celui de Fernhollow, l'accepter. Depuis une autre "
                             "machine, sans DSM : %s, avec le mot de passe choisi dans Profils et "
                             "sécurité.",
                             console);
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"" + HTMLEscape(lang) +
       "\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The base element makes the relative links "static/charte.css" and "open" resolve under the
  // CGI's path.
  h += "<base href=\"" + HTMLEscape(base) + "\">\n";
  h += "<title>Fernhollow</title>\n";
  h += "<link rel=\"stylesheet\" href=\"static/charte.css\">\n</head>\n<body>\n";
  h += "<div class=\"page\"><div class=\"card\">\n<h1>Fernhollow</h1>\n";
  h += "<p>" +
       HTMLEscape(i18n::T(lang,
                          "Les réglages de Fernhollow s'ouvrent dans un onglet à part, déjà "
                          "connectés à votre compte DSM.")) +
       "</p>\n";
  // The settings open in a new tab, and noopener leaves that page without a handle on the DSM
  // window.
  h += "<p><a class=\"button primary\" href=\"open\" target=\"_blank\" rel=\"noopener\">" +
       HTMLEscape(i18n::T(lang, "Ouvrir les réglages")) + "</a></p>\n";
  h += "<p class=\"muted\">" + HTMLEscape(note) + "</p>\n";
  h += "</div></div>\n</body>\n</html>\n";
  return h;
}

// The checks run in order. A bad secret gives 403 for every path, static files included. A bad
// identity gives 400. Static files are served before the origin is checked. Only "/open" issues a
// ticket; any other path gets the launcher.
void dsmFrontServer::serve(settingsServer&, httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string got = r.header.Get("X-Quillbrook-Secret");
  // Has is checked as well because Get gives an empty string for a missing header. The
  // constant-time comparison keeps timing from showing how much of the secret matched.
  if (!r.header.Has("X-Quillbrook-Secret") || !base::ConstantTimeEqual(got, secret_)) {
    refuse(w, r, "accès refusé", 403);
    return;
  }
  std::string user = r.header.Get("X-Quillbrook-User");
  std::string base = r.header.Get("X-Quillbrook-Base");
  std::string origin = r.header.Get("X-Quillbrook-Origin");
  if (!dsmUserValid(user) || !base.starts_with("/webman/3rdparty/") || !base.ends_with("/")) {
    refuse(w, r, "requête invalide", 400);
    return;
  }
  if (serveStatic(w, r)) return;
  std::string console = dsmConsoleAddress(origin, consolePort_);
  if (console.empty()) {
    refuse(w, r, "requête invalide", 400);
    return;
  }
  if (r.path == "/open") {
    // Only the exact value "1" marks an administrator; "true", "0" or a missing header do not.
    bool admin = r.header.Get("X-Quillbrook-Admin") == "1";
    // A ticket is issued only after every check has passed, so a refused request never adds one.
    std::string ticket = dsmTickets().issue(user, admin, base::Time::Now());
    // The 303 makes the browser follow with a GET to the console's dsm-open, carrying the ticket.
    httpserver::Redirect(w, r, console + "dsm-open?t=" + ticket, 303);
    return;
  }
  std::string page = dsmLauncher(settingsServer::reqLang(r), base, console);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

base::Result<void> serveDSM(const base::Context& ctx, const platform::Paths& p,
                            const config::Config& cfg, const logging::Logger& log,
                            const restartCallback& restart) {
  // The front listens only on loopback, so only local processes can connect.
  const int64_t port = dsmFrontPort(cfg);
  auto ln = httpserver::ListenTCP("127.0.0.1", static_cast<int>(port));
  if (!ln) return std::unexpected(ln.error());
  // Each start makes a new secret, so after a restart the secret from the earlier file is refused.
  const std::string secret = randomToken();
  // The listener closes with its descriptor when this fails.
  QB_RETURN_IF_ERROR(writeDSMFrontInfo(p.state, {ln->port, secret}));

  // The local controller has an empty profile id. The settings server's pick and openLocal
  // handlers are removed.
  auto ctl = std::make_shared<localController>(p, true, restart, "");
  auto s = newSettingsServer(ctl, log);
  s->pick = nullptr;
  s->openLocal = nullptr;
  s->addr = "127.0.0.1:" + std::to_string(ln->port);
  // The launcher and the ticket redirect point at the console's own port, an offset from the agent
  // port.
  const int64_t consolePort = cfg.ListenPort() + config::kConsolePortOffset;
  s->dsm = std::make_shared<dsmFrontServer>(secret, consolePort);

  httpserver::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  // The end of the agent closes the front at once: nothing in flight is waited for.
  opts.shutdown_timeout = base::Duration::zero();
  opts.logger = log;
  httpserver::Server server(
      [s](httpserver::ResponseWriter& w, httpserver::Request& r) { s->ServeHTTP(w, r); },
      std::move(opts));
  log.Info("page Fernhollow pour DSM prête", {{"adresse", s->addr}});
  // Serve takes the listener's descriptor and runs until ctx ends.
  return server.Serve(ctx, std::move(ln->fd));
}

}  // namespace agent
