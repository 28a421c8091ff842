// Real peers for the outgoing HTTP tests: a test CA and the peer programs; the
// processes and sockets are each system's (testpeers_posix.cpp, testpeers_windows.cpp).
#include "httpclient/testpeers.h"

#include <regex>

#include "testutil/testutil.h"

namespace httpclient::testpeers {

Process::~Process() {
  // Stops and reaps the program, so a test cannot leave it running.
  Stop();
}

std::string Process::Output() const {
  // The whole log is read again each time; an unreadable log counts as no output yet.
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
        // Output is matched before the exit check, so a line printed before the program ended is
        // still found.
        if (std::regex_search(out, m, re)) {
          // With no capture group m.size() is 1 and the result is "".
          found = m.size() > 1 ? m[1].str() : std::string();
          return true;
        }
        if (pid_ > 0 && Reaped()) {
          // Reaped has collected the program, so pid_ is cleared to keep Stop and later checks
          // from using that id again; ended ends this wait.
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
    // Keeps the standard error of the failing openssl run as the reason.
    if (r.exit_code != 0 && why) *why = r.err;
    return r.exit_code == 0;
  };
  // Each certificate gets a fresh P-256 key, unencrypted through -nodes so the servers can read it
  // without a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};
  std::vector<std::string> make_ca = {"openssl", "req", "-x509"};
  make_ca.insert(make_ca.end(), ec.begin(), ec.end());
  // A self-signed CA that may sign certificates, valid for two days; its key stays in the
  // temporary folder.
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
  // make_leaf runs only when make_ca succeeded.
  if (!run(make_ca) || !run(make_leaf)) return nullptr;
  return ca;
}

std::unique_ptr<Process> StartFileServer(const std::string& dir) {
  auto p = Process::Start(
      {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "0"});
  if (!p) return nullptr;
  // Takes N from the startup line that ends in "port N".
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
    // The port is free now, but another process may take it before tinyproxy binds; that start
    // then never reaches its main loop and the next attempt picks another port.
    int port = testutil::FreePort();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 20\n"
                       "Allow 127.0.0.1\n";
    std::string path = conf_dir->Join("tinyproxy.conf");
    if (!base::WriteFile(path, conf)) return nullptr;
    // -d keeps tinyproxy in the foreground, so its log goes to the outputs and the started process
    // is the one that serves.
    auto p = Process::Start({"tinyproxy", "-d", "-c", path});
    if (!p) return nullptr;
    // When this fails, p is destroyed at the end of the iteration, which stops it before the next
    // attempt.
    if (p->WaitForOutput("Starting main loop")) {
      p->port = port;
      return p;
    }
  }
  return nullptr;
}

}  // namespace httpclient::testpeers
