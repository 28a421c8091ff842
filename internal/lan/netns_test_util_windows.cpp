// Windows has no network namespaces: the tests that need them skip with this reason.
#include "lan/netns_test_util.h"

namespace lan::netns {

namespace {

// Built once on the first call and shared by every stub below.
const base::Error& ErrNoNamespaces() {
  static const base::Error e = base::New("network namespaces are Linux's");
  return e;
}

}  // namespace

base::Result<std::unique_ptr<NetNs>> NetNs::Make() {
  return base::Fail(ErrNoNamespaces());
}

// No descriptor is held, so there is nothing to close.
NetNs::~NetNs() = default;

base::Result<void> NetNs::Enter() const {
  return base::Fail(ErrNoNamespaces());
}

testutil::RunResult NetNs::Run(const std::vector<std::string>&, const std::string&) const {
  testutil::RunResult r;
  // Run has no error channel, so the reason goes in err and the other fields keep their defaults.
  r.err = ErrNoNamespaces().text();
  return r;
}

base::Result<void> NetNs::Ip(const std::vector<std::string>&) const {
  return base::Fail(ErrNoNamespaces());
}

base::Result<void> NetNs::WaitRouted6(const std::string&) const {
  return base::Fail(ErrNoNamespaces());
}

base::Result<void> Link(const NetNs&, const std::string&, const std::string&, const NetNs&,
                        const std::string&, const std::string&) {
  // Link fails in the same way, whatever its arguments.
  return base::Fail(ErrNoNamespaces());
}

}  // namespace lan::netns
