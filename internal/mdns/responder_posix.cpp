// The responder's sockets and event loop, on Asio UDP sockets whose datagrams are read
// with recvmsg so that each query's interface is known.
#include "mdns/responder.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mdns/detail/zone.h"
#include "mdns/interfaces.h"

namespace mdns {

namespace asio = boost::asio;
using asio::ip::udp;

const base::Error& ErrNoInterface() {
  static const base::Error e = i18n::New("mdns: aucune interface multicast utilisable");
  return e;
}

namespace {

constexpr uint8_t kGroup4[4] = {224, 0, 0, 251};
constexpr std::array<uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                             0,    0,    0, 0, 0, 0, 0, 0xfb};
// Announcements at start, then one and two seconds later (RFC 6762 §8.3 asks for at
// least two, one second apart).
constexpr std::chrono::seconds kAnnounceGaps[] = {std::chrono::seconds(1), std::chrono::seconds(2)};
constexpr size_t kMaxDatagram = 65536;

base::Error OpenError(int code) {
  return i18n::Errorf("mdns: ouverture du port 5353 : %w", base::Errno(code));
}

base::Error ReceiveError(int code) {
  return i18n::Errorf("mdns: réception : %w", base::Errno(code));
}

std::string HostLabel() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) buf[0] = '\0';
  std::string h = buf;
  h = h.substr(0, h.find('.'));
  if (h.size() > 63) h.resize(63);
  return h;
}

// One interface the responder publishes on.
struct Link {
  int index = 0;
  std::string name;
  std::vector<IpPrefix> addrs;
  bool on4 = false, on6 = false;  // group joined on that family
  std::vector<Record> zone;
};

struct Sock {
  explicit Sock(asio::io_context& io) : s(io) {}
  udp::socket s;
  bool v6 = false;
};

// Sets an integer socket option; false on failure.
bool SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// Puts one control message (the outgoing interface) into msg's control buffer, which
// must have room for it.
template <class T>
void PutControl(msghdr& msg, int level, int type, const T& value) {
  msg.msg_controllen = CMSG_SPACE(sizeof(T));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(c), &value, sizeof(T));
}

struct Packet {
  std::string data;
  IpAddr src;
  uint16_t src_port = 0;
  int ifindex = 0;
  bool to_group = false;  // sent to the multicast group, not to one of our addresses
};

}  // namespace

struct Responder::Impl {
  asio::io_context io;
  std::optional<Sock> s4, s6;
  std::vector<Link> links;
  std::vector<Service> services;
  std::string host;
  std::string domain = "local";
  base::Error fatal;
  bool ran = false;

  base::Result<void> Open(bool v6) {
    std::optional<Sock>& slot = v6 ? s6 : s4;
    slot.emplace(io);
    Sock& sock = *slot;
    sock.v6 = v6;
    boost::system::error_code ec;
    sock.s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) {
      slot.reset();
      return base::Fail(OpenError(ec.value()));
    }
    int fd = sock.s.native_handle();
    // Every responder on the computer binds 5353; both flags let them share it.
    SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    // Without the receiving interface of each query nothing could be answered.
    bool pktinfo =
        v6 ? SetInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) : SetInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (!pktinfo) {
      int e = errno;
      slot.reset();
      return base::Fail(OpenError(e));
    }
    if (v6) {
      SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
      SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
      SetInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
      SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    } else {
      SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
      SetInt(fd, IPPROTO_IP, IP_TTL, 255);
      SetInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    }
    sock.s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                              detail::kPort),
                ec);
    if (ec) {
      slot.reset();
      return base::Fail(OpenError(ec.value()));
    }
    sock.s.non_blocking(true, ec);
    return {};
  }

  bool Join(Sock& sock, const Link& l) {
    int fd = sock.s.native_handle();
    if (sock.v6) {
      ipv6_mreq m{};
      std::memcpy(&m.ipv6mr_multiaddr, kGroup6.data(), 16);
      m.ipv6mr_interface = static_cast<unsigned>(l.index);
      return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m)) == 0 ||
             errno == EADDRINUSE;
    }
    ip_mreqn m{};
    std::memcpy(&m.imr_multiaddr, kGroup4, 4);
    m.imr_ifindex = l.index;
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 || errno == EADDRINUSE;
  }

  // Sends one datagram. `ifindex` picks the outgoing interface (multicast); `from`
  // the source address of a unicast reply. Failures are dropped: a link going away
  // must not stop the others, and the keeper restarts us when addresses change.
  void Send(Sock& sock, const std::string& data, const IpAddr& to, uint16_t port, int ifindex) {
    int fd = sock.s.native_handle();
    sockaddr_storage ss{};
    socklen_t len = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr msg{};
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    if (sock.v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      std::memcpy(&sa->sin6_addr, to.b.data(), 16);
      if (to.IsLinkLocal() || to.b[0] == 0xff) sa->sin6_scope_id = static_cast<uint32_t>(ifindex);
      len = sizeof(*sa);
      in6_pktinfo pi{};
      pi.ipi6_ifindex = static_cast<unsigned>(ifindex);
      PutControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, pi);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      std::memcpy(&sa->sin_addr, to.b.data(), 4);
      len = sizeof(*sa);
      in_pktinfo pi{};
      pi.ipi_ifindex = ifindex;
      PutControl(msg, IPPROTO_IP, IP_PKTINFO, pi);
    }
    msg.msg_name = &ss;
    msg.msg_namelen = len;
    while (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  void Multicast(const Link& l, const Message& m) {
    auto wire = Encode(m);
    if (!wire) return;
    if (l.on4 && s4) Send(*s4, *wire, IpAddr::V4(kGroup4), detail::kPort, l.index);
    if (l.on6 && s6) Send(*s6, *wire, IpAddr::V6(kGroup6), detail::kPort, l.index);
  }

  void AnnounceAll() {
    for (const auto& l : links)
      Multicast(l, detail::Unsolicited(l.zone));
  }

  void GoodbyeAll() {
    std::vector<detail::ServiceRecords> recs;
    for (const auto& s : services)
      recs.push_back(detail::RecordsOf(s, host));
    auto bye = detail::Unsolicited(detail::Goodbye(recs));
    for (const auto& l : links)
      Multicast(l, bye);
  }

  void Handle(Sock& sock, const Packet& p) {
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const Link& l) { return l.index == p.ifindex; });
    if (link == links.end()) return;
    if (!(sock.v6 ? link->on6 : link->on4)) return;
    // RFC 6762 §11: only queries from this link are answered.
    if (!detail::OnLink(p.src, link->addrs)) return;
    auto query = Decode(p.data);
    if (!query) return;
    auto reply = detail::Respond(*query, p.src_port, !p.to_group, link->zone);
    if (!reply) return;
    if (reply->kind == detail::ReplyKind::kMulticast) {
      Multicast(*link, reply->message);
      return;
    }
    auto wire = Encode(reply->message);
    if (wire) Send(sock, *wire, p.src, p.src_port, link->index);
  }

  // Reads every waiting datagram; false after a failure that ends the responder.
  bool Drain(Sock& sock) {
    int fd = sock.s.native_handle();
    std::string buf(kMaxDatagram, '\0');
    while (true) {
      sockaddr_storage ss{};
      alignas(cmsghdr) char control[256];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof(ss);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return true;
        // Errors queued by the network for one datagram, not for the socket.
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == ENETDOWN ||
            e == ENOBUFS || e == ENOMEM) {
          return true;
        }
        fatal = ReceiveError(e);
        return false;
      }
      if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
      Packet p;
      p.data.assign(buf.data(), static_cast<size_t>(n));
      if (ss.ss_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        std::memcpy(p.src.b.data(), &sa->sin_addr, 4);
        p.src_port = ntohs(sa->sin_port);
      } else if (ss.ss_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        p.src.v6 = true;
        std::memcpy(p.src.b.data(), &sa->sin6_addr, 16);
        p.src_port = ntohs(sa->sin6_port);
      } else {
        continue;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
          p.ifindex = pi.ipi_ifindex;
          p.to_group = (reinterpret_cast<const uint8_t*>(&pi.ipi_addr)[0] & 0xf0) == 0xe0;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
          p.ifindex = static_cast<int>(pi.ipi6_ifindex);
          p.to_group = pi.ipi6_addr.s6_addr[0] == 0xff;
        }
      }
      Handle(sock, p);
    }
  }

  void Watch(Sock& sock) {
    sock.s.async_wait(udp::socket::wait_read, [this, &sock](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        fatal = ReceiveError(ec.value());
        io.stop();
        return;
      }
      if (!Drain(sock)) {
        io.stop();
        return;
      }
      Watch(sock);
    });
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Responder::~Responder() = default;

base::Result<std::unique_ptr<Responder>> Responder::Create(Options opts) {
  auto impl = std::make_unique<Impl>();
  // The SRV target is the computer's own host name, the one its own responder
  // (when it has one) answers for.
  impl->host = HostLabel();
  if (impl->host.empty() || impl->host.size() > 63) {
    return base::Fail(i18n::Errorf("mdns: nom d'hôte invalide %q", impl->host));
  }
  QB_ASSIGN_OR_RETURN(auto ifaces, ListInterfaces());
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || !i.multicast || i.addrs.empty()) continue;
    if (!opts.interfaces.empty() && std::find(opts.interfaces.begin(), opts.interfaces.end(),
                                              i.name) == opts.interfaces.end()) {
      continue;
    }
    impl->links.push_back(Link{i.index, i.name, i.addrs});
  }
  if (impl->links.empty()) return base::Fail(ErrNoInterface());

  // IPv4 is what phones use; IPv6 is added where the system has it.
  QB_RETURN_IF_ERROR(impl->Open(false));
  (void)impl->Open(true);
  bool any = false;
  for (auto& l : impl->links) {
    bool has4 =
        std::any_of(l.addrs.begin(), l.addrs.end(), [](const IpPrefix& p) { return !p.addr.v6; });
    bool has6 =
        std::any_of(l.addrs.begin(), l.addrs.end(), [](const IpPrefix& p) { return p.addr.v6; });
    l.on4 = has4 && impl->s4 && impl->Join(*impl->s4, l);
    l.on6 = has6 && impl->s6 && impl->Join(*impl->s6, l);
    any = any || l.on4 || l.on6;
  }
  if (!any) return base::Fail(ErrNoInterface());
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

base::Result<void> Responder::Add(Service svc) {
  QB_RETURN_IF_ERROR(detail::Validate(svc));
  if (!impl_->services.empty() && !base::AsciiEqualFold(svc.domain, impl_->domain)) {
    return base::Fail(i18n::Errorf("mdns: domaine différent %q", svc.domain));
  }
  impl_->domain = svc.domain;
  impl_->services.push_back(std::move(svc));
  return {};
}

base::Result<void> Responder::Run(const base::Context& ctx) {
  Impl& m = *impl_;
  if (m.ran) return base::Fail(i18n::New("mdns: répondeur déjà utilisé"));
  m.ran = true;
  if (ctx.Done()) return base::Fail(ctx.Err());

  std::vector<detail::ServiceRecords> recs;
  for (const auto& s : m.services)
    recs.push_back(detail::RecordsOf(s, m.host));
  for (auto& l : m.links) {
    std::vector<IpAddr> addrs;
    for (const auto& p : l.addrs)
      addrs.push_back(p.addr);
    l.zone = detail::Zone(recs, m.host, m.domain, addrs);
  }

  bool stopped = false;
  base::OnDone stop(ctx, [&m, &stopped] {
    asio::post(m.io, [&m, &stopped] {
      stopped = true;
      m.io.stop();
    });
  });
  if (m.s4) m.Watch(*m.s4);
  if (m.s6) m.Watch(*m.s6);
  asio::steady_timer timer(m.io);
  size_t next_gap = 0;
  std::function<void()> announce = [&] {
    m.AnnounceAll();
    if (next_gap >= std::size(kAnnounceGaps)) return;
    timer.expires_after(kAnnounceGaps[next_gap++]);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) announce();
    });
  };
  asio::post(m.io, announce);
  try {
    m.io.run();
  } catch (const std::exception& e) {
    m.fatal = base::Errorf("mdns: %s", std::string(e.what()));
  }
  m.GoodbyeAll();
  boost::system::error_code ec;
  if (m.s4) m.s4->s.close(ec);
  if (m.s6) m.s6->s.close(ec);
  if (m.fatal) return base::Fail(m.fatal);
  if (stopped || ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(i18n::New("mdns: répondeur arrêté"));
}

}  // namespace mdns
