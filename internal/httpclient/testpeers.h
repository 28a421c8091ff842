// Real peers for the tests of outgoing HTTP(S): programs started on 127.0.0.1 (a
// python3 file server, openssl s_server, tinyproxy), a test certificate authority
// made with openssl, and a raw loopback listener for servers that misbehave.
// Test-only: never linked into the program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"

namespace httpclient::testpeers {

// A program started by a test with its outputs in a log file; stopped (SIGTERM, then
// SIGKILL) and reaped when destroyed. Under Wine the program is the Linux one, and
// pid() its Linux process id.
class Process {
 public:
  // argv[0] is searched in PATH; cwd empty keeps the test's folder.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::string& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the outputs match `regex` and gives its first group ("" when it has
  // none); nullopt when the time ran out or the program ended first.
  std::optional<std::string> WaitForOutput(
      const std::string& regex, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the program printed so far (standard output and error together).
  std::string Output() const;
  void Stop();
  pid_t pid() const { return pid_; }
  int port = 0;  // the port it listens on, for the starters below

 private:
  Process() = default;
  bool Reaped();  // true once the program has ended (and was waited for)
  base::TempDir dir_{"qb-peer-"};
  std::string log_;
  pid_t pid_ = -1;
};

// A CA and a server certificate for "localhost" and 127.0.0.1 that it signed.
struct TestCA {
  base::TempDir dir{"qb-ca-"};
  std::string ca_file, cert_file, key_file;
  // nullptr (with the reason in `why`) when openssl failed.
  static std::unique_ptr<TestCA> Make(std::string* why = nullptr);
};

// python3 -m http.server serving `dir` on 127.0.0.1 (port in ->port).
std::unique_ptr<Process> StartFileServer(const std::string& dir);
// openssl s_server -WWW serving the files of `dir` over TLS on 127.0.0.1.
std::unique_ptr<Process> StartTLSFileServer(const TestCA& ca, const std::string& dir);
// tinyproxy on 127.0.0.1 with its log on the outputs (each CONNECT shows there).
std::unique_ptr<Process> StartTinyproxy();

// A listening socket on 127.0.0.1 with an ephemeral port. With no handler it never
// accepts (a silent peer: connections complete in the kernel and then nothing
// happens); with one, each accepted connection runs the handler in a thread. The
// sockets are ints on every system: a Windows socket handle has 32 significant bits.
class Listener {
 public:
  using Handler = std::function<void(int fd)>;
  explicit Listener(Handler h = {}, int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  Handler handler_;
  std::mutex mu_;
  std::thread accepter_;
  std::vector<std::thread> conns_;
};

// Reads from fd until the end of an HTTP request head ("\r\n\r\n"); returns it.
std::string ReadRequestHead(int fd);
// Writes all of data to fd (errors ignored: the peer may have gone).
void WriteAllTo(int fd, std::string_view data);
// One receive from a socket: the bytes read, 0 at its end, negative on an error.
long RecvSome(int fd, char* buf, size_t size);
// One send (never raising SIGPIPE): the bytes sent, negative on an error.
long SendSome(int fd, std::string_view data);
// A connection to 127.0.0.1:port begun without waiting for it to complete; -1 on failure.
int ConnectWithoutWaiting(int port);
void CloseSocket(int fd);

}  // namespace httpclient::testpeers
