/*
 * Serves a settings web interface on the loopback address: listen binds a free port and serves on
 * its own thread, EntryURLFor issues one-use links, and open trades such a link for a session
 * cookie. ServeHTTP sends each request to the dsm or console front when one is set; otherwise it
 * checks the Host header and the session, then handle serves static files, checked form posts,
 * photos, the folder browser and the settings pages. Link tokens and session ids are stored under
 * their SHA-256 digest beside the raw value, which is compared in constant time. mu guards both
 * maps and the changing fields of every session.
 */
#include "agent/settings.h"

#include <algorithm>

#include "agent/host/shell.h"
#include "agent/pages.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "charte/charte.h"

namespace agent {

namespace {

// The viewer script asks "/photos/nav" for each item, hence connect-src; nothing else
// beyond this origin's own files.
constexpr std::string_view kPolicy =
    "default-src 'none'; img-src 'self' data:; media-src 'self'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'; form-action 'self'; ";

// 24 random bytes as 48 lower-case hexadecimal digits: links, sessions, form tokens.
std::string newToken() {
  return base::RandomHexToken(24);
}

// Used as the map key for link tokens and session ids, so a lookup hashes the presented value
// before the constant-time comparison with the stored raw one.
std::string digest(std::string_view token) {
  return base::Sha256Hex(token);
}

// A refusal in the request's language, as plain text.
void refuse(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view fr,
            int code) {
  httpserver::Error(w, i18n::T(settingsServer::reqLang(r), fr), code);
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" as a space and "%XX" as one byte, so "a%20b+c" gives "a b c". An escape cut short,
// like the "%4" at the end of "a%4", or one with a non-hex digit makes the whole string invalid.
// Decoded bytes may take any value.
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool cookieNameOK(std::string_view n) {
  return !n.empty() && httpserver::IsToken(n);
}

}  // namespace

// dsm allows framing by the same origin only; otherwise framing is refused in both headers. Set
// replaces earlier values, so ServeHTTP can call this twice.
void setSecurityHeaders(httpserver::Headers& h, bool dsm) {
  std::string policy(kPolicy);
  policy += dsm ? "frame-ancestors 'self'" : "frame-ancestors 'none'";
  h.Set("Content-Security-Policy", std::move(policy));
  h.Set("X-Frame-Options", dsm ? "SAMEORIGIN" : "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Cache-Control", "no-store");
}

// Shared assets from charte come first; gallery.js is served only if the page files hold it. An
// empty file counts as absent, so the request falls through to the other routes.
bool serveStatic(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (charte::Serve(w, r.path)) return true;
  if (r.path == "/static/gallery.js") {
    std::string_view js = pageFile("gallery.js");
    if (js.empty()) return false;
    w.header().Set("Content-Type", "text/javascript; charset=utf-8");
    w.header().Set("Content-Length", std::to_string(js.size()));
    w.WriteHeader(200);
    (void)w.Write(js);
    return true;
  }
  return false;
}

// Splits on "&", skipping empty pairs and any pair containing ";". A pair with no "=" gets an
// empty value, and a pair whose key or value fails to decode is dropped. Order and duplicates are
// kept: "a=1&&b&c=%zz" gives a=1 and b="".
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescapeForm(pair.substr(0, eq));
    auto v = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first pair with the key wins; a missing key gives an empty string, which the CSRF check then
// refuses.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key) {
  for (auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

// Scans every Cookie header and each ";"-separated part of it, skipping parts without "=" or with
// an invalid name. The first part with the name wins; its value loses surrounding double quotes
// but is not otherwise decoded.
std::optional<std::string> requestCookie(const httpserver::Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq), v = part.substr(eq + 1);
      if (!cookieNameOK(n) || n != name) continue;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Cancels the serving context before joining the thread, and destroys the server only afterwards,
// since the thread uses it through a raw pointer. A second call does nothing because server_ is
// then empty.
void settingsListener::Close() {
  if (!server_) return;
  cancel_();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// By default the folder picker and local opening go through the host shell helpers.
settingsServer::settingsServer(controllerPtr c, logging::Logger l)
    : ctl(std::move(c)),
      pick([](std::string_view initial, std::string_view title) {
        return pickFolder(initial, title);
      }),
      log(std::move(l)),
      openLocal([](std::string_view p) { return openInShell(p); }) {}

std::shared_ptr<settingsServer> newSettingsServer(controllerPtr c, logging::Logger l) {
  return std::make_shared<settingsServer>(std::move(c), std::move(l));
}

base::Result<std::unique_ptr<settingsListener>> settingsServer::listen() {
  auto ln = httpserver::ListenTCP("127.0.0.1", 0);
  if (!ln) return std::unexpected(ln.error());
  addr = "127.0.0.1:" + std::to_string(ln->port);
  auto l = std::make_unique<settingsListener>();
  httpserver::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.logger = log;
  l->server_ = std::make_unique<httpserver::Server>(
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeHTTP(w, r); },
      std::move(opts));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  l->cancel_ = cancel;
  l->thread_ = std::thread([srv = l->server_.get(), ctx = ctx, fd = std::move(ln->fd)]() mutable {
    (void)srv->Serve(ctx, std::move(fd));
  });
  return l;
}

// The page and profile stay on the server in the entry; the link carries only the random token.
std::string settingsServer::EntryURLFor(std::string_view page, std::string_view profile) {
  std::string token = newToken();
  {
    std::lock_guard lock(mu);
    entries_[digest(token)] = {token, entry{std::string(page), std::string(profile)}};
  }
  return "http://" + addr + "/open?t=" + token;
}

// dsm takes precedence over console when both are set.
sessionFront settingsServer::front() const {
  if (dsm) return sessionFront::dsm;
  if (console) return sessionFront::console;
  return sessionFront::local;
}

void settingsServer::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Headers are set before any routing, so refusals carry them too.
  setSecurityHeaders(w.header(), false);
  if (dsm) {
    setSecurityHeaders(w.header(), true);
    dsm->serve(*this, w, r);
    return;
  }
  if (console) {
    console->serve(*this, w, r);
    return;
  }
  // A page reached through another host name (DNS rebinding, or "localhost") is not
  // ours to serve: only the literal address the link was made with.
  if (r.host != addr) {
    refuse(w, r, "adresse refusée", 403);
    return;
  }
  if (r.path == "/open") {
    open(w, r);
    return;
  }
  auto [id, sess] = session(r);
  if (!sess) {
    refuse(w, r, "session absente : rouvrir les réglages depuis l'icône Fernhollow", 403);
    return;
  }
  handle(w, r, id, sess, "http://" + addr);
}

// A digest hit is erased even when the raw token doesn't match, so each link can be tried only
// once. The new session gets a fresh id and CSRF token. A "pair" entry starts a pairing and lands
// on "/pair", a "photos" entry lands on "/photos", and anything else lands on "/".
void settingsServer::open(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string token = r.QueryValue("t");
  std::optional<entry> found;
  {
    std::lock_guard lock(mu);
    auto it = entries_.find(digest(token));
    if (it != entries_.end()) {
      if (base::ConstantTimeEqual(it->second.first, token)) found = it->second.second;
      entries_.erase(it);
    }
  }
  if (!found || token.empty()) {
    refuse(w, r, "lien expiré : rouvrir les réglages depuis l'icône Fernhollow", 403);
    return;
  }
  auto sess = std::make_shared<settingsSession>();
  std::string id = newToken();
  sess->csrf = newToken();
  sess->profile = found->profile;
  sess->front = sessionFront::local;
  std::string target = "/";
  if (found->page == "pair") {
    newPairing(sess);
    target = "/pair";
  } else if (found->page == "photos") {
    target = "/photos";
  }
  {
    std::lock_guard lock(mu);
    sessions_[digest(id)] = {id, sess};
  }
  // Ends with the browser; never readable by a script; never sent by another site.
  w.header().Add("Set-Cookie",
                 std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  // No session is passed, so the redirect goes from the root "/".
  redirect(w, r, nullptr, target);
}

std::string settingsServer::addSession(const sessionPtr& sess) {
  std::string id = newToken();
  std::lock_guard lock(mu);
  sessions_[digest(id)] = {id, sess};
  return id;
}

// Erases only when the stored raw id matches, the same check that session lookups make.
void settingsServer::removeSession(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = sessions_.find(digest(id));
  if (it != sessions_.end() && base::ConstantTimeEqual(it->second.first, id)) sessions_.erase(it);
}

// A missing cookie gives an empty pair. An unknown id, or a session made for another front, keeps
// the cookie's id but yields no session.
std::pair<std::string, sessionPtr> settingsServer::session(const httpserver::Request& r) {
  auto c = requestCookie(r, kSessionCookie);
  if (!c) return {};
  std::lock_guard lock(mu);
  auto it = sessions_.find(digest(*c));
  if (it == sessions_.end() || !base::ConstantTimeEqual(it->second.first, *c)) return {*c, nullptr};
  if (it->second.second->front != front()) return {*c, nullptr};
  return {*c, it->second.second};
}

void settingsServer::handle(httpserver::ResponseWriter& w, httpserver::Request& r,
                            const std::string& id, const sessionPtr& sess,
                            std::string_view origin) {
  {
    std::lock_guard lock(mu);
    // Kept on every request so that langOf can fall back on the browser's latest languages.
    sess->accept = r.header.Get("Accept-Language");
  }
  if (serveStatic(w, r)) return;
  if (r.method == "POST") {
    std::string o = r.header.Get("Origin");
    // The Origin header is compared only when the request sends one; the CSRF token below is
    // checked either way.
    if (!o.empty() && o != origin) {
      refuse(w, r, "origine refusée", 403);
      return;
    }
    // Past the limit the whole form reads as empty, and so fails the token check.
    std::string body;
    if (auto b = base::ReadAll(r.body(), kMaxFormBody, base::Errorf("form too large")); b)
      body = std::move(*b);
    auto form = parseForm(body);
    std::string token = formValue(form, "csrf");
    std::string want;
    {
      std::lock_guard lock(mu);
      want = sess->csrf;
    }
    // An empty session token refuses every post, even one whose form token is empty too.
    if (want.empty() || !base::ConstantTimeEqual(token, want)) {
      refuse(w, r, "formulaire expiré : recharger la page", 403);
      return;
    }
    post(w, r, id, sess, form);
    return;
  }
  if (r.path == "/photos" || r.path.starts_with("/photos/")) {
    servePhotos(w, r, sess);
    return;
  }
  if (r.path == "/browse") {
    {
      std::lock_guard lock(mu);
      sess->browse = r.QueryValue("d");
    }
    render(w, r, sess, "/browse");
    return;
  }
  if (r.path == "/" || r.path == "/pair") {
    // Switching profile through "?p=" redirects back to the same page without the query, so a
    // reload doesn't switch again.
    if (std::string p = r.QueryValue("p"); !p.empty()) {
      switchProfile(sess, p);
      redirect(w, r, sess, r.path == "/pair" ? "/pair" : "/");
      return;
    }
    std::string t = r.QueryValue("t");
    // Aliases map to tab names first, and only names in kSettingsTabs are kept; others leave the
    // current tab unchanged.
    if (auto a = tabAliases().find(t); a != tabAliases().end()) t = a->second;
    if (std::find(kSettingsTabs.begin(), kSettingsTabs.end(), t) != kSettingsTabs.end()) {
      std::lock_guard lock(mu);
      sess->tab = t;
    }
    render(w, r, sess, r.path);
    return;
  }
  httpserver::NotFound(w);
}

// A session's owner controller takes precedence over the server's own.
controllerPtr settingsServer::accountCtl(const sessionPtr& sess) {
  std::lock_guard lock(mu);
  return sess && sess->owner ? sess->owner : ctl;
}

// Scoped to the session's profile when one is chosen, otherwise the account controller as is.
controllerPtr settingsServer::ctlFor(const sessionPtr& sess) {
  std::string profile;
  {
    std::lock_guard lock(mu);
    if (sess) profile = sess->profile;
  }
  controllerPtr c = accountCtl(sess);
  if (!profile.empty()) return c->WithProfile(profile);
  return c;
}

i18n::Lang settingsServer::reqLang(const httpserver::Request& r) {
  return i18n::FromAcceptLanguage(r.header.Get("Accept-Language"));
}

// The language chosen in the controller's settings wins; otherwise the session's last
// Accept-Language decides.
i18n::Lang settingsServer::langOf(const sessionPtr& sess) {
  if (auto l = i18n::Choice(ctlFor(sess)->Language())) return *l;
  std::string accept;
  {
    std::lock_guard lock(mu);
    accept = sess->accept;
  }
  return i18n::FromAcceptLanguage(accept);
}

std::string settingsServer::tr(const sessionPtr& sess, std::string_view fr,
                               std::span<const base::Arg> args) {
  i18n::Lang l = langOf(sess);
  if (args.empty()) return std::string(i18n::T(l, fr));
  return i18n::T(l, fr, args);
}

// Prefixes the path with the session's base, so with base "/x/" the path "/pair" becomes
// "/x/pair". The 303 status makes the browser follow with a GET.
void settingsServer::redirect(httpserver::ResponseWriter& w, const httpserver::Request& r,
                              const sessionPtr& sess, std::string_view path) {
  std::string base;
  if (sess) {
    std::lock_guard lock(mu);
    base = sess->base;
  }
  if (base.empty()) base = "/";
  if (path.starts_with("/")) path.remove_prefix(1);
  httpserver::Redirect(w, r, base + std::string(path), 303);
}

void settingsServer::setFlash(const sessionPtr& sess, bool ok, std::string text) {
  std::lock_guard lock(mu);
  sess->flash = std::move(text);
  sess->flashOK = ok;
}

// An id missing from the profile list, or a list that can't be read, leaves the session unchanged.
// A switch drops the pairing and the folder in progress, which belonged to the previous profile.
void settingsServer::switchProfile(const sessionPtr& sess, std::string_view id) {
  auto list = accountCtl(sess)->Profiles();
  if (!list) return;
  bool known =
      std::any_of(list->begin(), list->end(), [&](const ctlProfile& p) { return p.ID == id; });
  if (!known) return;
  std::lock_guard lock(mu);
  sess->profile = std::string(id);
  sess->pairing.reset();
  sess->dest.clear();
}

// A failed pairing is reported as an error flash in the session's language.
void settingsServer::newPairing(const sessionPtr& sess) {
  auto p = ctlFor(sess)->Pair();
  if (!p) {
    setFlash(sess, false, i18n::Localize(langOf(sess), p.error()));
    return;
  }
  std::lock_guard lock(mu);
  sess->pairing = std::make_shared<const ctlPairing>(std::move(*p));
}

void settingsServer::render(httpserver::ResponseWriter& w, httpserver::Request& r,
                            const sessionPtr& sess, std::string_view page) {
  // A preloaded settingsPage takes precedence over the named page set.
  const htmltemplate::Set* set = settingsPage ? &*settingsPage : pageSet(kSettingsPage);
  if (!set) {
    httpserver::NotFound(w);
    return;
  }
  htmltemplate::Map data;
  {
    std::lock_guard lock(mu);
    data["Page"] = std::string(page);
    data["CSRF"] = sess->csrf;
    data["Flash"] = sess->flash;
    data["FlashOK"] = sess->flashOK;
    data["Tab"] = sess->tab.empty() ? std::string("home") : sess->tab;
    data["Base"] = sess->base.empty() ? std::string("/") : sess->base;
    // The flash is cleared once copied, so it shows on one page only.
    sess->flash.clear();
  }
  std::string out;
  if (auto e = execLang(*set, out, htmltemplate::Value(std::move(data)), langOf(sess)); !e) {
    log.Error("page des réglages illisible", {{"erreur", e.error()}});
    httpserver::Error(w, i18n::T(reqLang(r), "erreur interne"), 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(out);
}

void settingsServer::post(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string&,
                          const sessionPtr& sess,
                          const std::vector<std::pair<std::string, std::string>>& form) {
  // Only "/photos/open" accepts posts; any other path answers 404 after passing the CSRF check.
  if (r.path == "/photos/open") return servePhotos(w, r, sess, &form);
  httpserver::NotFound(w);
}

}  // namespace agent
