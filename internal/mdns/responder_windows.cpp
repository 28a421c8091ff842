// The DNS-SD responder has no Windows form yet: its multicast sockets need the
// per-packet interface of WSARecvMsg/WSASendMsg. Create fails, so the agent runs
// without announcing itself and its announcer reports the failure and retries.
#include "i18n/i18n.h"
#include "mdns/responder.h"
#include "platform/winerror.h"

namespace mdns {

const base::Error& ErrNoInterface() {
  static const base::Error e = i18n::New("mdns: aucune interface multicast utilisable");
  return e;
}

struct Responder::Impl {};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() = default;

base::Result<std::unique_ptr<Responder>> Responder::Create(Options) {
  return base::Fail(platform::ErrUnsupported());
}

base::Result<void> Responder::Add(Service) {
  return base::Fail(platform::ErrUnsupported());
}

base::Result<void> Responder::Run(const base::Context&) {
  return base::Fail(platform::ErrUnsupported());
}

}  // namespace mdns
