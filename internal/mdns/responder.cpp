/*
 * Holds the part of the responder that is the same on every system. Core picks the interfaces,
 * records which ones joined the groups, builds each link's zone and turns received packets into
 * replies. A Sockets object from NewSockets sends and receives for it. Create builds the sockets
 * object, runs Init, opens the sockets and then runs JoinAll. Run calls Begin, hands Core to Serve
 * until the context ends or a socket fails, sends goodbyes and closes the sockets.
 * SetCommonOptions and SourceOf are helpers that each system's socket code calls.
 */
#include "mdns/detail/responder.h"

// The responder's logic, the same on every system, over the system's sockets.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mdns/detail/zone.h"
#include "mdns/interfaces.h"

namespace mdns {

// Built once on the first call; every call returns a reference to that same object.
const base::Error& ErrNoInterface() {
  static const base::Error e = i18n::New("mdns: aucune interface multicast utilisable");
  return e;
}

namespace detail {

base::Error OpenError(int code) {
  return i18n::Errorf("mdns: ouverture du port 5353 : %w", base::Errno(code));
}

base::Error ReceiveError(int code) {
  return i18n::Errorf("mdns: réception : %w", base::Errno(code));
}

namespace {

// The computer's own host name (on Windows, Winsock must be started first).
std::string HostLabel() {
  // Passing one byte less than the zeroed buffer keeps a terminator even when a long name fills
  // it, and a failure leaves the empty string, which Init rejects. Only the label before the first
  // dot is kept, cut to 63 bytes: "myhost.example.lan" gives "myhost".
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) buf[0] = '\0';
  std::string h = buf;
  h = h.substr(0, h.find('.'));
  if (h.size() > 63) h.resize(63);
  return h;
}

}  // namespace

// A link is kept only when it is up, not loopback, multicast-capable and has addresses. When
// opts.interfaces is non-empty, its name must also be listed there; listed names that match no
// interface are ignored.
base::Result<void> Core::Init(const Options& opts) {
  // The SRV target is the computer's own host name, the one its own responder
  // (when it has one) answers for.
  host_ = HostLabel();
  if (host_.empty() || host_.size() > 63) {
    return base::Fail(i18n::Errorf("mdns: nom d'hôte invalide %q", host_));
  }
  QB_ASSIGN_OR_RETURN(auto ifaces, ListInterfaces());
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || !i.multicast || i.addrs.empty()) continue;
    if (!opts.interfaces.empty() && std::find(opts.interfaces.begin(), opts.interfaces.end(),
                                              i.name) == opts.interfaces.end()) {
      continue;
    }
    links.push_back(Link{i.index, i.name, i.addrs});
  }
  if (links.empty()) return base::Fail(ErrNoInterface());
  return {};
}

// A family is joined on a link only when the link has an address of that family and that family's
// socket is open; && stops early, so join is not called otherwise. on4 and on6 then gate Multicast
// and Handle. The call succeeds when at least one link joined one family.
base::Result<void> Core::JoinAll(bool open4, bool open6,
                                 const std::function<bool(bool v6, const Link&)>& join) {
  bool any = false;
  for (auto& l : links) {
    bool has4 =
        std::any_of(l.addrs.begin(), l.addrs.end(), [](const IpPrefix& p) { return !p.addr.v6; });
    bool has6 =
        std::any_of(l.addrs.begin(), l.addrs.end(), [](const IpPrefix& p) { return p.addr.v6; });
    l.on4 = has4 && open4 && join(false, l);
    l.on6 = has6 && open6 && join(true, l);
    any = any || l.on4 || l.on6;
  }
  if (!any) return base::Fail(ErrNoInterface());
  return {};
}

// Every service must share one domain, compared case-insensitively. The first service sets
// domain_, and each later one replaces it with its own spelling of the same domain.
base::Result<void> Core::Add(Service svc) {
  QB_RETURN_IF_ERROR(Validate(svc));
  if (!services_.empty() && !base::AsciiEqualFold(svc.domain, domain_)) {
    return base::Fail(i18n::Errorf("mdns: domaine différent %q", svc.domain));
  }
  domain_ = svc.domain;
  services_.push_back(std::move(svc));
  return {};
}

// ran_ is set before the context check, so even a first call on a canceled context uses up the
// Core. The records are built once, and each link gets its own zone from them and that link's own
// addresses.
base::Result<void> Core::Begin(const base::Context& ctx) {
  if (ran_) return base::Fail(i18n::New("mdns: répondeur déjà utilisé"));
  ran_ = true;
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::vector<ServiceRecords> recs;
  for (const auto& s : services_)
    recs.push_back(RecordsOf(s, host_));
  for (auto& l : links) {
    std::vector<IpAddr> addrs;
    for (const auto& p : l.addrs)
      addrs.push_back(p.addr);
    l.zone = Zone(recs, host_, domain_, addrs);
  }
  return {};
}

// A message that fails to encode is dropped. The same bytes go to each group the link joined, on
// kPort.
void Core::Multicast(Sender& out, const Link& l, const Message& m) {
  auto wire = Encode(m);
  if (!wire) return;
  if (l.on4) out.Send(false, *wire, IpAddr::V4(kGroup4), kPort, l);
  if (l.on6) out.Send(true, *wire, IpAddr::V6(kGroup6), kPort, l);
}

void Core::AnnounceAll(Sender& out) {
  for (const auto& l : links)
    Multicast(out, l, Unsolicited(l.zone));
}

// Builds one goodbye message from the service records and multicasts it on every link, on
// whichever families that link joined.
void Core::GoodbyeAll(Sender& out) {
  std::vector<ServiceRecords> recs;
  for (const auto& s : services_)
    recs.push_back(RecordsOf(s, host_));
  auto bye = Unsolicited(Goodbye(recs));
  for (const auto& l : links)
    Multicast(out, l, bye);
}

// A packet is dropped when its interface is not a kept link, its family was not joined there, its
// source is not on one of the link's networks, or it does not decode. Respond's third argument is
// true when the query came to a unicast address. A multicast reply goes to the link's groups; any
// other reply goes back to the source address and port.
void Core::Handle(Sender& out, const Packet& p) {
  auto link =
      std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == p.ifindex; });
  if (link == links.end()) return;
  if (!(p.v6 ? link->on6 : link->on4)) return;
  // RFC 6762 §11: only queries from this link are answered.
  if (!OnLink(p.src, link->addrs)) return;
  auto query = Decode(p.data);
  if (!query) return;
  auto reply = Respond(*query, p.src_port, !p.to_group, link->zone);
  if (!reply) return;
  if (reply->kind == ReplyKind::kMulticast) {
    Multicast(out, *link, reply->message);
    return;
  }
  auto wire = Encode(reply->message);
  if (wire) out.Send(p.v6, *wire, p.src, p.src_port, *link);
}

// Hop limits and TTLs are 255 for both multicast and unicast sends. Multicast loopback lets
// sockets on this computer that joined the group receive what is sent. IPV6_V6ONLY leaves IPv4
// traffic to the IPv4 socket.
void SetCommonOptions(bool v6, const std::function<void(int, int, int)>& set) {
  if (v6) {
    set(IPPROTO_IPV6, IPV6_V6ONLY, 1);
    set(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    set(IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
    set(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  } else {
    set(IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set(IPPROTO_IP, IP_TTL, 255);
    set(IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  }
}

// Copies the sender's address and port, in host order, into p. It returns false for any other
// family, and callers skip that packet. v6 is only ever set true here, so p.src must start as an
// IPv4 value.
bool SourceOf(const ::sockaddr_storage& ss, Packet& p) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(p.src.b.data(), &sa->sin_addr, 4);
    p.src_port = ntohs(sa->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    p.src.v6 = true;
    std::memcpy(p.src.b.data(), &sa->sin6_addr, 16);
    p.src_port = ntohs(sa->sin6_port);
    return true;
  }
  return false;
}

}  // namespace detail

struct Responder::Impl {
  detail::Core core;
  std::unique_ptr<detail::Sockets> socks;
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Responder::~Responder() = default;

// NewSockets comes first because on Windows it starts Winsock, which HostLabel in Init needs. A
// failure to open IPv4 is fatal, while a failure to open IPv6 is ignored. JoinAll then only tries
// the families whose socket opened.
base::Result<std::unique_ptr<Responder>> Responder::Create(Options opts) {
  auto impl = std::make_unique<Impl>();
  QB_ASSIGN_OR_RETURN(impl->socks, detail::NewSockets());
  QB_RETURN_IF_ERROR(impl->core.Init(opts));
  detail::Sockets& socks = *impl->socks;
  // IPv4 is what phones use; IPv6 is added where the system has it.
  QB_RETURN_IF_ERROR(socks.Open(false));
  (void)socks.Open(true);
  QB_RETURN_IF_ERROR(
      impl->core.JoinAll(socks.IsOpen(false), socks.IsOpen(true),
                         [&socks](bool v6, const detail::Link& l) { return socks.Join(v6, l); }));
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

base::Result<void> Responder::Add(Service svc) {
  return impl_->core.Add(std::move(svc));
}

// Goodbyes go out even after a socket failure, before the sockets close. Run never succeeds: it
// returns the socket failure first, then the context's error, and otherwise a generic "stopped"
// error.
base::Result<void> Responder::Run(const base::Context& ctx) {
  Impl& m = *impl_;
  QB_RETURN_IF_ERROR(m.core.Begin(ctx));
  base::Error fatal = m.socks->Serve(ctx, m.core);
  m.core.GoodbyeAll(*m.socks);
  m.socks->Close();
  if (fatal) return base::Fail(fatal);
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(i18n::New("mdns: répondeur arrêté"));
}

}  // namespace mdns
