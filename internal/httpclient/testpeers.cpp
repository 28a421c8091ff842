// Real peers for the outgoing HTTP tests: child programs, a test CA, raw listeners.
#include "httpclient/testpeers.h"
#include "base/spawn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <regex>

#include "testutil/testutil.h"

extern char** environ;

namespace httpclient::testpeers {

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::string& cwd) {
  std::unique_ptr<Process> p(new Process());
  p->log_ = p->dir_.Join("output.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  base::SpawnAttr attr;
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int rc = posix_spawnp(&p->pid_, cargv[0], &fa, attr.get(), cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return nullptr;
  return p;
}

Process::~Process() {
  Stop();
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  bool gone = testutil::WaitFor(
      [&] {
        int st;
        return ::waitpid(pid_, &st, WNOHANG) == pid_;
      },
      std::chrono::seconds(5));
  if (!gone) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::string Process::Output() const {
  auto r = base::ReadFile(log_);
  return r ? *r : std::string();
}

std::optional<std::string> Process::WaitForOutput(const std::string& regex,
                                                  std::chrono::milliseconds timeout) {
  std::regex re(regex);
  std::optional<std::string> found;
  bool ended = false;
  testutil::WaitFor(
      [&] {
        std::smatch m;
        std::string out = Output();
        if (std::regex_search(out, m, re)) {
          found = m.size() > 1 ? m[1].str() : std::string();
          return true;
        }
        int st;
        if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          ended = true;
        }
        return ended;
      },
      timeout);
  return found;
}

std::unique_ptr<TestCA> TestCA::Make(std::string* why) {
  auto ca = std::make_unique<TestCA>();
  ca->ca_file = ca->dir.Join("ca.pem");
  ca->cert_file = ca->dir.Join("server.pem");
  ca->key_file = ca->dir.Join("server.key");
  std::string ca_key = ca->dir.Join("ca.key");
  auto run = [&](const std::vector<std::string>& argv) {
    auto r = testutil::Run(argv);
    if (r.exit_code != 0 && why) *why = r.err;
    return r.exit_code == 0;
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};
  std::vector<std::string> make_ca = {"openssl", "req", "-x509"};
  make_ca.insert(make_ca.end(), ec.begin(), ec.end());
  make_ca.insert(make_ca.end(),
                 {"-keyout", ca_key, "-out", ca->ca_file, "-subj", "/CN=QuillBrook test CA",
                  "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> make_leaf = {"openssl", "req", "-x509"};
  make_leaf.insert(make_leaf.end(), ec.begin(), ec.end());
  make_leaf.insert(make_leaf.end(), {"-keyout", ca->key_file, "-out", ca->cert_file, "-subj",
                                     "/CN=localhost", "-days", "2", "-CA", ca->ca_file, "-CAkey",
                                     ca_key, "-addext", "basicConstraints=critical,CA:FALSE",
                                     "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (!run(make_ca) || !run(make_leaf)) return nullptr;
  return ca;
}

std::unique_ptr<Process> StartFileServer(const std::string& dir) {
  auto p = Process::Start(
      {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "0"});
  if (!p) return nullptr;
  auto port = p->WaitForOutput(R"(port (\d+))");
  if (!port) return nullptr;
  p->port = std::stoi(*port);
  return p;
}

std::unique_ptr<Process> StartTLSFileServer(const TestCA& ca, const std::string& dir) {
  auto p = Process::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", ca.cert_file,
                           "-key", ca.key_file, "-WWW"},
                          dir);
  if (!p) return nullptr;
  auto port = p->WaitForOutput(R"(ACCEPT [^\n]*:(\d+))");
  if (!port) return nullptr;
  p->port = std::stoi(*port);
  return p;
}

std::unique_ptr<Process> StartTinyproxy() {
  // tinyproxy wants a fixed port: take a free one and try again if it was taken meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto conf_dir = std::make_shared<base::TempDir>("qb-tinyproxy-");
    int port = testutil::FreePort();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 20\n"
                       "Allow 127.0.0.1\n";
    std::string path = conf_dir->Join("tinyproxy.conf");
    if (!base::WriteFile(path, conf)) return nullptr;
    auto p = Process::Start({"tinyproxy", "-d", "-c", path});
    if (!p) return nullptr;
    if (p->WaitForOutput("Starting main loop")) {
      p->port = port;
      return p;
    }
  }
  return nullptr;
}

// ---- listener ----------------------------------------------------------------

Listener::Listener(Handler h, int backlog) : handler_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (!handler_) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  accepter_ = std::thread([this] {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        handler_(c);
        ::close(c);
      });
    }
  });
}

Listener::~Listener() {
  if (accepter_.joinable()) {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    accepter_.join();
  }
  // Handlers end when their client goes.
  std::lock_guard lock(mu_);
  for (auto& t : conns_)
    t.join();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::string ReadRequestHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace httpclient::testpeers
