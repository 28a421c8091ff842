// Network namespaces made by a test, so real peers can talk over veth links without a
// packet leaving the machine. As root they are made directly; otherwise the test
// process first enters a user namespace of its own where it may make them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testutil/testutil.h"

namespace lan::netns {

class NetNs {
 public:
  // A new namespace with only a loopback interface (down). Fails when this process may
  // not make namespaces; the message says why, for the test's skip.
  static base::Result<std::unique_ptr<NetNs>> Make();
  ~NetNs();

  // A path that names the namespace for nsenter and ip ("/proc/<pid>/fd/<n>").
  const std::string& path() const { return path_; }
  // Moves the calling thread into the namespace (sockets it opens afterwards live there).
  base::Result<void> Enter() const;
  // Runs a program inside the namespace.
  testutil::RunResult Run(const std::vector<std::string>& argv,
                          const std::string& input = "") const;
  // Runs `ip` with the arguments inside the namespace; fails with its error output.
  base::Result<void> Ip(const std::vector<std::string>& args) const;
  // Waits until an IPv6 address added on an interface that is up ("2001:db8::5") can be
  // used: the kernel routes a new address from a work queue of its own, a moment after
  // adding it, and a busy machine may find no route to it until then.
  base::Result<void> WaitRouted6(const std::string& addr) const;

 private:
  NetNs(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Joins a and b with a veth pair named name_a (in a) and name_b (in b), both up, with
// the given addresses ("192.168.77.1/24") and no automatic IPv6 addresses.
base::Result<void> Link(const NetNs& a, const std::string& name_a, const std::string& addr_a,
                        const NetNs& b, const std::string& name_b, const std::string& addr_b);

}  // namespace lan::netns
