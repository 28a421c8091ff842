// The DNS-SD announcement and its keeper.
#include "lan/announce.h"

#include <thread>

#include "base/unicode.h"
#include "i18n/i18n.h"
#include "lan/addrs.h"
#include "lan/detail/announce.h"

namespace lan {
namespace detail {

// Cuts the instance to kMaxInstanceBytes before checking it, then rejects an empty name and any
// port outside 1 to 65535.
base::Result<mdns::Service> ServiceRecord(std::string_view instance, std::string_view agent_id,
                                          int port) {
  // A DNS label holds 63 bytes; cutting on a character boundary keeps the name valid
  // UTF-8 for the phones that show it.
  std::string name(base::TruncateUTF8(instance, kMaxInstanceBytes));
  if (name.empty()) return base::Fail(i18n::New("lan: nom d'annonce vide"));
  if (port <= 0 || port > 65535)
    return base::Fail(i18n::Errorf("lan: port d'annonce invalide %d", port));
  mdns::Service svc;
  svc.instance = std::move(name);
  svc.type = std::string(kServiceType);
  // The range check above keeps the narrowing to 16 bits exact.
  svc.port = static_cast<uint16_t>(port);
  svc.txt = {"v=1", "agent_id=" + std::string(agent_id)};
  return svc;
}

// False both when the sleep is cut short and when ctx finished as it ended, so a caller can simply
// return on false.
bool SleepCtx(base::Clock& clock, const base::Context& ctx, base::Duration d) {
  return clock.Sleep(ctx, d) && !ctx.Done();
}

void KeepAnnouncingWith(const Keeper& k, const base::Context& ctx, std::string_view instance,
                        std::string_view agent_id, int port, const AnnounceErrorFunc& on_error) {
  const std::string name(instance), id(agent_id);
  // Errors are dropped once ctx is done, because an announcer ends with an error when it is
  // cancelled at shutdown.
  auto report = [&](const base::Result<void>& r) {
    if (!r && !ctx.Done() && on_error) on_error(r.error());
  };
  // A failed listing counts as no address, so the keeper keeps waiting rather than stopping.
  auto read_addrs = [&] {
    auto r = k.local_addrs(port, kKeeperAddrs);
    return r ? std::move(*r) : std::vector<std::string>{};
  };
  base::Duration backoff = kBackoffFirst;
  while (!ctx.Done()) {
    std::vector<std::string> addrs = read_addrs();
    // With no private address nothing is announced, and the list is read again after each
    // kAddrCheckEvery.
    if (addrs.empty()) {
      if (!SleepCtx(*k.clock, ctx, kAddrCheckEvery)) return;
      continue;
    }
    // Cancelling child stops the announcer. running also ends when the announcer returns by
    // itself.
    auto [child, cancel_child] = base::WithCancel(ctx);
    // Ends when the announcer returns, so the wait below wakes at once.
    auto [running, announcer_done] = base::WithCancel(child);
    base::Result<void> result;
    // child and announcer_done are copied in, because structured bindings cannot be captured by
    // the [&] default. result is written only here and read after the join.
    std::thread announcer([&, child = child, announcer_done = announcer_done] {
      result = k.announce(child, name, id, port, {});
      announcer_done();
    });
    bool changed = false;
    // Checks the addresses every kAddrCheckEvery while the announcer runs. The loop ends when the
    // list differs, when the announcer returns, or when ctx ends.
    while (k.clock->Sleep(running, kAddrCheckEvery) && !running.Done()) {
      if (read_addrs() != addrs) {
        changed = true;
        break;
      }
    }
    // Cancelling before the join is needed: an announcer that runs until its context ends would
    // otherwise never return.
    cancel_child();
    announcer.join();
    report(result);
    if (ctx.Done()) return;
    // A change restarts at once with the back-off reset. An announcer that returned by itself
    // waits backoff, which doubles after each wait up to kBackoffMax, for example 10, 20, 40, 80,
    // 160, 300, 300 seconds.
    if (changed) {
      backoff = kBackoffFirst;
      continue;
    }
    if (!SleepCtx(*k.clock, ctx, backoff)) return;
    backoff = std::min<base::Duration>(backoff * 2, kBackoffMax);
  }
}

}  // namespace detail

base::Result<void> Announce(const base::Context& ctx, std::string_view instance,
                            std::string_view agent_id, int port,
                            const std::vector<std::string>& ifaces) {
  QB_ASSIGN_OR_RETURN(auto svc, detail::ServiceRecord(instance, agent_id, port));
  QB_ASSIGN_OR_RETURN(auto responder, mdns::Responder::Create({.interfaces = ifaces}));
  QB_RETURN_IF_ERROR(responder->Add(std::move(svc)));
  auto r = responder->Run(ctx);
  // Cancellation is the normal end of an announcement and counts as success.
  if (!r && base::Is(r.error(), base::ErrCanceled())) return {};
  return r;
}

void KeepAnnouncing(const base::Context& ctx, std::string_view instance, std::string_view agent_id,
                    int port, AnnounceErrorFunc on_error) {
  detail::Keeper k;
  k.local_addrs = LocalAddrs;
  k.announce = Announce;
  detail::KeepAnnouncingWith(k, ctx, instance, agent_id, port, on_error);
}

}  // namespace lan
