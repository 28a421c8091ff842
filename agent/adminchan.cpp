/*
 * Carries one administrator request to the service and one answer back, each a JSON object
 * followed by a line feed, over whatever transport is given. On the client side, adminCallOn
 * encodes an adminRequest, writes it, reads up to the first line feed and decodes the
 * adminResponse. On the server side, handleAdmin does the reverse for each accepted connection and
 * runs the export or import on localKeys. Errors listed in adminCodes travel as a code beside
 * their text, so the client returns the very same error value. serveConnections owns the listener
 * and one thread per connection, and joins them all before it returns.
 */
#include "agent/adminchan.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/cmdutil.h"
#include "agent/host/rights.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "i18n/i18n.h"

namespace agent {

// ---- messages ------------------------------------------------------------------------

namespace {

// Only the first JSON value counts, so anything after it is ignored, such as a second value after
// the line feed. A non-object such as "[1]" is refused here, so the field readers below only ever
// see an object.
base::Result<base::Json> objectOf(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::DecodeFirstJSON(text));
  if (!j.is_object()) return base::Fail(base::New("json: cannot unmarshal into an object"));
  return j;
}

// An empty string leaves out untouched instead of decoding "" to bytes. A malformed base64 text
// fails the whole decode.
base::Result<void> bytesField(const base::JsonFields& f, std::string_view key, std::string& out) {
  std::string text;
  QB_RETURN_IF_ERROR(f.Str(key, text));
  if (text.empty()) return {};
  QB_ASSIGN_OR_RETURN(out, base::Base64Decode(text));
  return {};
}

}  // namespace

// Op and passphrase are always written, the others only when set. An export with no passphrase
// encodes as {"op":"export","passphrase":""} and a line feed, and that line feed is what
// readChannelMessage stops at.
std::string encodeAdminRequest(const adminRequest& r) {
  base::Json j = base::Json::object();
  j["op"] = r.Op;
  j["passphrase"] = r.Passphrase;
  if (!r.Backup.empty()) j["backup"] = base::Base64Encode(r.Backup);
  if (!r.CurrentID.empty()) j["current_id"] = r.CurrentID;
  if (r.AllowReplace) j["allow_replace"] = true;
  return base::DumpJSON(j) + "\n";
}

// Any field of the wrong type fails the whole request, and handleAdmin then closes the connection
// without an answer.
base::Result<adminRequest> decodeAdminRequest(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, objectOf(text));
  base::JsonFields f(j);
  adminRequest r;
  QB_RETURN_IF_ERROR(f.Str("op", r.Op));
  QB_RETURN_IF_ERROR(f.Str("passphrase", r.Passphrase));
  QB_RETURN_IF_ERROR(bytesField(f, "backup", r.Backup));
  QB_RETURN_IF_ERROR(f.Str("current_id", r.CurrentID));
  QB_RETURN_IF_ERROR(f.Bool("allow_replace", r.AllowReplace));
  return r;
}

// Only non-empty fields are written, so an empty response is "{}" and a successful export carries
// just "backup".
std::string encodeAdminResponse(const adminResponse& r) {
  base::Json j = base::Json::object();
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (!r.Backup.empty()) j["backup"] = base::Base64Encode(r.Backup);
  if (r.Imported) {
    base::Json im = base::Json::object();
    im["agent_id"] = r.Imported->AgentID;
    im["age_recipient"] = r.Imported->AgeRecipient;
    im["spki_sha256"] = r.Imported->SPKISHA256;
    if (!r.Imported->Extra.empty()) {
      // A JSON value, not a quoted text; one that does not parse travels as nothing.
      if (auto extra = base::ParseJSON(r.Imported->Extra)) im["extra"] = std::move(*extra);
    }
    j["imported"] = std::move(im);
  }
  return base::DumpJSON(j) + "\n";
}

// Extra is turned back into JSON text with DumpJSON, the same form the encoder parses when it
// embeds it.
base::Result<adminResponse> decodeAdminResponse(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, objectOf(text));
  base::JsonFields f(j);
  adminResponse r;
  QB_RETURN_IF_ERROR(f.Str("error", r.Error));
  QB_RETURN_IF_ERROR(f.Str("code", r.Code));
  QB_RETURN_IF_ERROR(bytesField(f, "backup", r.Backup));
  if (const base::Json* im = f.Get("imported")) {
    if (!im->is_object()) return base::Fail(base::New("json: cannot unmarshal imported"));
    base::JsonFields g(*im);
    importResult res;
    QB_RETURN_IF_ERROR(g.Str("agent_id", res.AgentID));
    QB_RETURN_IF_ERROR(g.Str("age_recipient", res.AgeRecipient));
    QB_RETURN_IF_ERROR(g.Str("spki_sha256", res.SPKISHA256));
    if (const base::Json* extra = g.Get("extra")) res.Extra = base::DumpJSON(*extra);
    r.Imported = std::move(res);
  }
  return r;
}

// A single entry, "would_replace" for ErrOtherAgentBackup. handleAdmin maps error to code and
// adminCallOn maps code to error, both from this table, so an entry added here keeps its identity
// both ways.
std::span<const adminCode> adminCodes() {
  static const adminCode codes[] = {{"would_replace", &ErrOtherAgentBackup}};
  return codes;
}

// The default for connections that cannot tell their caller.
base::Result<std::string> adminConn::CallerSID() {
  return base::Fail(i18n::New("canal sans descripteur"));
}

// Reads 4096-byte chunks and stops at the first chunk holding a line feed or at the end of the
// stream. Any bytes after the line feed in that chunk stay in the result. The size is checked
// after each append: with the 1 MiB limit, the 257th full chunk brings the size to 1052672 and
// fails. An end of stream before any byte is ErrUnexpectedEOF, while a partial message without a
// line feed is returned as it is.
base::Result<std::string> readChannelMessage(adminConn& conn, size_t limit) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    QB_ASSIGN_OR_RETURN(size_t n, conn.Read(chunk));
    if (n == 0) break;
    buf.append(chunk, n);
    if (buf.size() > limit) return base::Fail(base::ErrTooLarge());
    if (buf.find('\n') != std::string::npos) break;
  }
  if (buf.empty()) return base::Fail(base::ErrUnexpectedEOF());
  return buf;
}

namespace {

// One limit serves both the requests read by the server and the answers read by the client.
base::Result<std::string> readMessage(adminConn& conn) {
  return readChannelMessage(conn, kAdminMaxMessage);
}

}  // namespace

// ---- server ------------------------------------------------------------------------

void handleAdmin(adminConn& conn, const logging::Logger& log,
                 std::shared_ptr<const secrets::Store> store, const platform::Paths& p) {
  // The deadline is set before the first read, so a caller that connects and sends nothing holds
  // this thread for at most kAdminDeadline.
  conn.SetDeadline(std::chrono::steady_clock::now() + kAdminDeadline);
  auto text = readMessage(conn);
  // An unreadable or undecodable request gets no answer at all.
  if (!text) return;
  auto req = decodeAdminRequest(*text);
  if (!req) return;

  localKeys keys(std::move(store), p);
  adminResponse resp;
  // Stays empty on success; the test below relies on that.
  base::Error failure;
  if (req->Op == "export") {
    if (auto file = keys.Export(req->Passphrase)) {
      resp.Backup = std::move(*file);
      log.Info("clé de secours exportée (demande d'un administrateur)");
    } else {
      failure = file.error();
    }
  } else if (req->Op == "import") {
    if (auto res = keys.Import(req->Backup, req->Passphrase, req->CurrentID, req->AllowReplace)) {
      log.Warn("clé de secours restaurée : redémarrage nécessaire", {{"agent_id", res->AgentID}});
      resp.Imported = std::move(*res);
    } else {
      failure = res.error();
    }
  } else {
    failure = i18n::Errorf("opération inconnue %q", req->Op);
  }
  if (failure) {
    resp.Error = failure.text();
    // base::Is is used rather than equality, so an error that wraps a listed one still gets its
    // code.
    for (const adminCode& c : adminCodes()) {
      if (base::Is(failure, c.err())) {
        resp.Code = std::string(c.code);
        break;
      }
    }
  }
  (void)conn.Write(encodeAdminResponse(resp));
}

base::Result<void> serveAdminOn(const base::Context& ctx, adminTransport& transport,
                                const platform::Paths& p, const logging::Logger& log,
                                std::shared_ptr<const secrets::Store> store) {
  // log, store and p are captured by reference; serveConnections joins every handler thread before
  // it returns, so they outlive each use.
  return serveConnections(ctx, transport, [&](adminConn& c) { handleAdmin(c, log, store, p); });
}

base::Result<void> serveConnections(const base::Context& ctx, adminTransport& transport,
                                    const std::function<void(adminConn&)>& handle) {
  QB_ASSIGN_OR_RETURN(std::unique_ptr<adminListener> ln, transport.Listen());
  // Closing the listener when ctx ends makes the blocking Accept fail, which ends the loop below.
  base::OnDone closer(ctx, [&ln] { ln->Close(); });
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<task> conns;
  base::Result<void> result;
  for (;;) {
    auto conn = ln->Accept();
    if (!conn) {
      // A failed Accept after the context ended is the normal stop and returns success; before
      // that, the accept error is returned.
      if (!ctx.Done()) result = base::Fail(conn.error());
      break;
    }
    // Threads of connections already answered are joined as new ones come.
    std::erase_if(conns, [](const task& t) { return t.done->load(); });
    // The flag is shared by the thread, which sets it when done, and by the vector entry, which
    // reads it; erasing a finished entry joins a thread that has already ended.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back(
        {done, std::jthread([c = std::shared_ptr<adminConn>(std::move(*conn)), &handle, done] {
           handle(*c);
           done->store(true);
         })});
  }
  conns.clear();  // joins the connections still being served, each within its deadline
  return result;
}

base::Result<void> serveAdmin(const base::Context& ctx, const platform::Paths& p,
                              const logging::Logger& log) {
  // Outside the service's own account, or with an override folder, it returns success at once
  // without serving.
  if (p.override_dir || !runningAsSystem()) return {};
  std::shared_ptr<adminTransport> transport = systemAdminTransport();
  if (!transport) return {};
  return serveAdminOn(ctx, *transport, p, log,
                      std::shared_ptr<const secrets::Store>(secrets::Default(p)));
}

// ---- client ------------------------------------------------------------------------

base::Result<adminResponse> adminCallOn(adminTransport& transport, const adminRequest& req) {
  // The cause is kept with %w, so callers can still test the underlying dial error.
  auto conn = transport.Dial(kAdminDialTimeout);
  if (!conn) {
    return base::Fail(
        i18n::Errorf("le service Fernhollow ne répond pas (le démarrer avec « %s start ») : %w",
                     kProgram, conn.error()));
  }
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + kAdminDeadline);
  QB_RETURN_IF_ERROR((*conn)->Write(encodeAdminRequest(req)));
  QB_ASSIGN_OR_RETURN(std::string text, readMessage(**conn));
  QB_ASSIGN_OR_RETURN(adminResponse resp, decodeAdminResponse(text));
  // Failure is decided by "error" alone. A listed code comes back as its error value without the
  // service's text; any other code comes back as a plain error carrying that text.
  if (!resp.Error.empty()) {
    for (const adminCode& c : adminCodes()) {
      if (c.code == resp.Code) return base::Fail(c.err());
    }
    return base::Fail(base::New(resp.Error));
  }
  return resp;
}

base::Result<adminResponse> adminCall(const adminRequest& req) {
  std::shared_ptr<adminTransport> transport = systemAdminTransport();
  // Gives the same message as a failed dial, so the user sees one wording either way.
  if (!transport) {
    return base::Fail(
        i18n::Errorf("le service Fernhollow ne répond pas (le démarrer avec « %s start ») : %w",
                     kProgram, base::New("pas de canal d'administration sur ce système")));
  }
  return adminCallOn(*transport, req);
}

}  // namespace agent
