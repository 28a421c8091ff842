// Namespaces for tests with real network peers.
#include "lan/netns_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"

namespace lan::netns {

namespace {

// Opens the file write-only and writes all of text; false if either step fails.
bool WriteProc(const std::string& path, const std::string& text) {
  auto fd = base::OpenFile(path, O_WRONLY);
  if (!fd) return false;
  return static_cast<bool>(base::WriteAll(fd->get(), text));
}

// Without root, a user namespace of our own gives the rights to make network
// namespaces. It must be entered while the process has one thread, so once, early.
base::Result<void> EnsureRights() {
  // Both statics keep the outcome of the first call, so every later call returns the same success
  // or error without trying again.
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] {
    // As effective root nothing is needed and err stays empty.
    if (geteuid() == 0) return;
    // The ids are read before unshare because the maps written below must name the ids from
    // outside the new namespace.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) {
      err = base::Errorf("no root and no user namespace: %s", std::strerror(errno));
      return;
    }
    // setgroups must be denied before an unprivileged process may write gid_map. Each map "0 <id>
    // 1" makes root inside the namespace the caller's own id and nothing else; uid 1000 gives "0
    // 1000 1".
    if (!WriteProc("/proc/self/setgroups", "deny") ||
        !WriteProc("/proc/self/uid_map", base::Sprintf("0 %d 1", uid)) ||
        !WriteProc("/proc/self/gid_map", base::Sprintf("0 %d 1", gid))) {
      err = base::New("cannot map the user namespace");
    }
  });
  if (err) return base::Fail(err);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<NetNs>> NetNs::Make() {
  QB_RETURN_IF_ERROR(EnsureRights());
  // unshare in a thread of its own moves only that thread; the descriptor keeps the
  // namespace alive after the thread ends.
  int fd = -1;
  int code = 0;
  // The lambda writes fd and code by reference. They are read only after join.
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      code = errno;
      return;
    }
    // thread-self names this thread's new namespace. The process's other threads keep the old one.
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) code = errno;
  });
  t.join();
  if (fd < 0)
    return base::Fail(base::Errorf("cannot make a network namespace: %s", std::strerror(code)));
  // The /proc/<pid>/fd/<fd> path lets nsenter and ip reach the namespace as long as fd stays open;
  // pid 4242 with fd 7 gives "/proc/4242/fd/7".
  std::unique_ptr<NetNs> ns(new NetNs(fd, base::Sprintf("/proc/%d/fd/%d", getpid(), fd)));
  // On failure ns is destroyed here, which closes fd.
  QB_RETURN_IF_ERROR(ns->Ip({"link", "set", "lo", "up"}));
  return ns;
}

NetNs::~NetNs() {
  close(fd_);
}

base::Result<void> NetNs::Enter() const {
  if (setns(fd_, CLONE_NEWNET) != 0) return base::Fail(base::Errno(errno));
  return {};
}

testutil::RunResult NetNs::Run(const std::vector<std::string>& argv,
                               const std::string& input) const {
  // With argv {"ip", "addr"} this runs "nsenter --net=<path> -- ip addr".
  std::vector<std::string> full = {"nsenter", "--net=" + path_, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return testutil::Run(full, input);
}

base::Result<void> NetNs::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv)
      cmd += a + " ";
    // cmd lists argv with a space after each word, before ip's error output.
    return base::Fail(base::Errorf("%s: %s", cmd, r.err));
  }
  return {};
}

base::Result<void> NetNs::WaitRouted6(const std::string& addr) const {
  const bool routed = testutil::WaitFor([&] {
    auto r = Run({"ip", "-6", "route", "show", "table", "local", addr});
    // Non-empty output from the local table means the kernel has routed addr.
    return r.exit_code == 0 && !r.out.empty();
  });
  if (!routed) return base::Fail(base::Errorf("no local route to %s", addr));
  return {};
}

base::Result<void> Link(const NetNs& a, const std::string& name_a, const std::string& addr_a,
                        const NetNs& b, const std::string& name_b, const std::string& addr_b) {
  // The veth pair is made in a, and its peer end is moved into b by b's path.
  QB_RETURN_IF_ERROR(
      a.Ip({"link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", b.path()}));
  for (auto [ns, name, addr] : {std::tuple{&a, name_a, addr_a}, std::tuple{&b, name_b, addr_b}}) {
    // addrgenmode none is set before the link comes up, so the kernel adds no IPv6 address of its
    // own.
    QB_RETURN_IF_ERROR(ns->Ip({"link", "set", "dev", name, "addrgenmode", "none"}));
    QB_RETURN_IF_ERROR(ns->Ip({"addr", "add", addr, "dev", name}));
    QB_RETURN_IF_ERROR(ns->Ip({"link", "set", "dev", name, "up"}));
  }
  return {};
}

}  // namespace lan::netns
