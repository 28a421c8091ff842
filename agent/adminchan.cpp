#include "agent/adminchan.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

base::Result<base::Json> objectOf(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::DecodeFirstJSON(text));
  if (!j.is_object()) return base::Fail(base::New("json: cannot unmarshal into an object"));
  return j;
}

base::Result<void> bytesField(const base::JsonFields& f, std::string_view key, std::string& out) {
  std::string text;
  QB_RETURN_IF_ERROR(f.Str(key, text));
  if (text.empty()) return {};
  QB_ASSIGN_OR_RETURN(out, base::Base64Decode(text));
  return {};
}

}  // namespace

std::string encodeAdminRequest(const adminRequest& r) {
  base::Json j = base::Json::object();
  j["op"] = r.Op;
  j["passphrase"] = r.Passphrase;
  if (!r.Backup.empty()) j["backup"] = base::Base64Encode(r.Backup);
  if (!r.CurrentID.empty()) j["current_id"] = r.CurrentID;
  if (r.AllowReplace) j["allow_replace"] = true;
  return base::DumpJSON(j) + "\n";
}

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

std::span<const adminCode> adminCodes() {
  static const adminCode codes[] = {{"would_replace", &ErrOtherAgentBackup}};
  return codes;
}

base::Result<std::string> adminConn::CallerSID() {
  return base::Fail(i18n::New("canal sans descripteur"));
}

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

base::Result<std::string> readMessage(adminConn& conn) {
  return readChannelMessage(conn, kAdminMaxMessage);
}

}  // namespace

// ---- server ------------------------------------------------------------------------

void handleAdmin(adminConn& conn, const logging::Logger& log,
                 std::shared_ptr<const secrets::Store> store, const platform::Paths& p) {
  conn.SetDeadline(std::chrono::steady_clock::now() + kAdminDeadline);
  auto text = readMessage(conn);
  if (!text) return;
  auto req = decodeAdminRequest(*text);
  if (!req) return;

  localKeys keys(std::move(store), p);
  adminResponse resp;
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
  QB_ASSIGN_OR_RETURN(std::unique_ptr<adminListener> ln, transport.Listen());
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
      if (!ctx.Done()) result = base::Fail(conn.error());
      break;
    }
    // Threads of connections already answered are joined as new ones come.
    std::erase_if(conns, [](const task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back({done, std::jthread([c = std::shared_ptr<adminConn>(std::move(*conn)), &log,
                                         store, &p, done] {
                       handleAdmin(*c, log, store, p);
                       done->store(true);
                     })});
  }
  conns.clear();  // joins the connections still being served
  return result;
}

base::Result<void> serveAdmin(const base::Context& ctx, const platform::Paths& p,
                              const logging::Logger& log) {
  if (p.override_dir || !runningAsSystem()) return {};
  std::shared_ptr<adminTransport> transport = systemAdminTransport();
  if (!transport) return {};
  return serveAdminOn(ctx, *transport, p, log,
                      std::shared_ptr<const secrets::Store>(secrets::Default(p)));
}

// ---- client ------------------------------------------------------------------------

base::Result<adminResponse> adminCallOn(adminTransport& transport, const adminRequest& req) {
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
  if (!transport) {
    return base::Fail(
        i18n::Errorf("le service Fernhollow ne répond pas (le démarrer avec « %s start ») : %w",
                     kProgram, base::New("pas de canal d'administration sur ce système")));
  }
  return adminCallOn(*transport, req);
}

// ---- Unix-domain transport ---------------------------------------------------------------

namespace {

using steadyTime = std::chrono::steady_clock::time_point;

// Milliseconds left before the deadline for poll; -1 without one.
int msLeft(std::optional<steadyTime> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

base::Result<void> waitFd(int fd, short events, std::optional<steadyTime> deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, msLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return base::Fail(base::ErrDeadlineExceeded());
    if (errno != EINTR) return base::Fail(base::PathError("poll", "socket", errno));
  }
}

class unixConn final : public adminConn {
 public:
  explicit unixConn(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      QB_RETURN_IF_ERROR(waitFd(fd_.get(), POLLIN, deadline_));
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN)
        return base::Fail(base::PathError("read", "socket", errno));
    }
  }
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      QB_RETURN_IF_ERROR(waitFd(fd_.get(), POLLOUT, deadline_));
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::PathError("write", "socket", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void SetDeadline(steadyTime t) override { deadline_ = t; }
  base::Result<std::string> CallerSID() override {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return base::Fail(base::PathError("getsockopt", "socket", errno));
    }
    return "S-1-22-1-" + std::to_string(cred.uid);
  }

 private:
  base::Fd fd_;
  std::optional<steadyTime> deadline_;
};

base::Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::PathError("bind", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class unixListener final : public adminListener {
 public:
  unixListener(base::Fd fd, base::Fd wakeRead, base::Fd wakeWrite, bool open)
      : fd_(std::move(fd)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        open_(open) {}

  base::Result<std::unique_ptr<adminConn>> Accept() override {
    for (;;) {
      if (closed_) return base::Fail(base::New("canal d'administration fermé"));
      pollfd pfds[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("poll", "socket", errno));
      }
      if (pfds[1].revents != 0 || closed_) {
        return base::Fail(base::New("canal d'administration fermé"));
      }
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return base::Fail(base::PathError("accept", "socket", errno));
      }
      base::Fd conn(c);
      // The folder already keeps others out; the caller's account is checked again
      // here, from the kernel's own record of who connected.
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (!open_ && (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                     (cred.uid != 0 && cred.uid != ::geteuid()))) {
        continue;
      }
      return std::unique_ptr<adminConn>(std::make_unique<unixConn>(std::move(conn)));
    }
  }

  void Close() override {
    closed_ = true;
    char b = 1;
    (void)!::write(wakeWrite_.get(), &b, 1);
  }

 private:
  base::Fd fd_;
  base::Fd wakeRead_, wakeWrite_;
  bool open_;  // every account may connect; the server checks each caller itself
  std::atomic<bool> closed_{false};
};

class unixTransport final : public adminTransport {
 public:
  unixTransport(std::string path, bool open) : path_(std::move(path)), open_(open) {}

  base::Result<std::unique_ptr<adminListener>> Listen() override {
    const std::string dir = base::DirName(path_);
    QB_RETURN_IF_ERROR(base::MkdirAll(dir, open_ ? 0755 : 0700));
    // The folder must be a real folder of this account. A closed channel's folder is
    // what keeps other accounts away from the socket; an open one's must at least be
    // one that nobody else can change, so no one can put another socket in its place.
    QB_ASSIGN_OR_RETURN(struct stat st, base::Lstat(dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return base::Fail(base::PathError("listen", dir, EPERM));
    }
    if (open_) {
      if ((st.st_mode & 0777) != 0755) QB_RETURN_IF_ERROR(base::Chmod(dir, 0755));
    } else if ((st.st_mode & 077) != 0) {
      QB_RETURN_IF_ERROR(base::Chmod(dir, 0700));
    }
    if (auto old = base::Lstat(path_); old && S_ISSOCK(old->st_mode)) {
      (void)base::Remove(path_);
    }
    QB_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddr(path_));
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return base::Fail(base::PathError("socket", path_, errno));
    base::Fd fd(s);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return base::Fail(base::PathError("bind", path_, errno));
    }
    if (open_) QB_RETURN_IF_ERROR(base::Chmod(path_, 0666));
    if (::listen(fd.get(), 16) != 0) return base::Fail(base::PathError("listen", path_, errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", path_, errno));
    return std::unique_ptr<adminListener>(
        std::make_unique<unixListener>(std::move(fd), base::Fd(wake[0]), base::Fd(wake[1]), open_));
  }

  base::Result<std::unique_ptr<adminConn>> Dial(base::Duration timeout) override {
    QB_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddr(path_));
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return base::Fail(base::PathError("socket", path_, errno));
    base::Fd fd(s);
    const steadyTime deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
      // A full backlog: wait a little and try again until the time-out.
      if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("dial", path_, errno));
    }
    return std::unique_ptr<adminConn>(std::make_unique<unixConn>(std::move(fd)));
  }

 private:
  std::string path_;
  bool open_;
};

}  // namespace

std::shared_ptr<adminTransport> unixAdminTransport(std::string socketPath) {
  return std::make_shared<unixTransport>(std::move(socketPath), false);
}

std::shared_ptr<adminTransport> unixUserTransport(std::string socketPath) {
  return std::make_shared<unixTransport>(std::move(socketPath), true);
}

std::shared_ptr<adminTransport> systemAdminTransport() {
  // Elsewhere than Windows the administrator opens the key store directly, so the
  // running agent never serves the channel (see keysInProcess); the socket is where
  // it would be.
  return unixAdminTransport("/run/quillbrook/admin/admin.sock");
}

}  // namespace agent
