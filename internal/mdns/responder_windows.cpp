// The responder's sockets and event loop on Winsock: each socket signals an event when
// datagrams wait, WSARecvMsg tells each query's interface (IP_PKTINFO), and the
// context's end signals one more event, so the loop sleeps until one of them or the
// next announcement.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <mswsock.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "base/win.h"
#include "mdns/detail/responder.h"
#include "mdns/detail/zone.h"

namespace mdns {

using detail::Link;
using detail::Packet;

namespace {

int WsaErrno() {
  return base::ErrnoFromWin(static_cast<DWORD>(WSAGetLastError()));
}

bool StartWinsock() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started;
}

bool SetInt(SOCKET s, int level, int name, DWORD value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

// The link's address of a family: the one on to's network when there is one.
std::optional<IpAddr> AddressOn(const Link& l, bool v6, const IpAddr& to) {
  std::optional<IpAddr> first;
  for (const auto& p : l.addrs) {
    if (p.addr.v6 != v6) continue;
    if (p.Contains(to)) return p.addr;
    if (!first) first = p.addr;
  }
  return first;
}

struct Sock {
  bool v6 = false;
  SOCKET s = INVALID_SOCKET;
  WSAEVENT ready = WSA_INVALID_EVENT;  // set while datagrams wait

  Sock() = default;
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  ~Sock() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (ready != WSA_INVALID_EVENT) WSACloseEvent(ready);
  }
};

class Event {
 public:
  Event() : e_(WSACreateEvent()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (e_ != WSA_INVALID_EVENT) WSACloseEvent(e_);
  }
  WSAEVENT get() const { return e_; }

 private:
  WSAEVENT e_;
};

// The one control message of a datagram (its interface and source), written into
// control, which has room for the larger of them.
template <typename T>
void PutControl(WSAMSG& msg, char* control, int level, int type, const T& value) {
  auto* c = reinterpret_cast<WSACMSGHDR*>(control);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = WSA_CMSG_LEN(sizeof(T));
  std::memcpy(WSA_CMSG_DATA(c), &value, sizeof(T));
  msg.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(T))), control};
}

class WinSockets final : public detail::Sockets {
 public:
  base::Result<void> Open(bool v6) override {
    std::optional<Sock>& slot = v6 ? s6 : s4;
    Sock& sock = slot.emplace();
    sock.v6 = v6;
    auto fail = [&slot] {
      int e = WsaErrno();
      slot.reset();
      return base::Fail(detail::OpenError(e));
    };
    sock.s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock.s == INVALID_SOCKET) return fail();
    SOCKET s = sock.s;
    // Every responder on the computer binds 5353; the flag lets them share it.
    SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    // Without the receiving interface of each query nothing could be answered.
    if (!(v6 ? SetInt(s, IPPROTO_IPV6, IPV6_PKTINFO, 1) : SetInt(s, IPPROTO_IP, IP_PKTINFO, 1))) {
      return fail();
    }
    detail::SetCommonOptions(
        v6, [&](int level, int name, int value) { SetInt(s, level, name, value); });
    // An unreachable querier would otherwise fail the next receive with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD got = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &got, nullptr, nullptr);
    sockaddr_storage ss{};
    int len = 0;
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(detail::kPort);
      len = sizeof(*sa);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(detail::kPort);
      len = sizeof(*sa);
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail();
    if (recv_msg_ == nullptr) {
      GUID id = WSAID_WSARECVMSG;
      if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &recv_msg_,
                   sizeof(recv_msg_), &got, nullptr, nullptr) != 0) {
        recv_msg_ = nullptr;
        return fail();
      }
    }
    // Also makes the socket non-blocking.
    sock.ready = WSACreateEvent();
    if (sock.ready == WSA_INVALID_EVENT || WSAEventSelect(s, sock.ready, FD_READ) != 0) {
      return fail();
    }
    return {};
  }

  bool IsOpen(bool v6) const override { return (v6 ? s6 : s4).has_value(); }

  bool Join(bool v6, const Link& l) override {
    const Sock& sock = *(v6 ? s6 : s4);
    int rc;
    if (v6) {
      ipv6_mreq m{};
      std::memcpy(&m.ipv6mr_multiaddr, detail::kGroup6.data(), 16);
      m.ipv6mr_interface = static_cast<ULONG>(l.index);
      rc = setsockopt(sock.s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m),
                      sizeof(m));
    } else {
      // The interface by its address, which every Windows version takes.
      auto addr = AddressOn(l, false, IpAddr::V4(detail::kGroup4));
      if (!addr) return false;
      ip_mreq m{};
      std::memcpy(&m.imr_multiaddr, detail::kGroup4, 4);
      std::memcpy(&m.imr_interface, addr->b.data(), 4);
      rc = setsockopt(sock.s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m),
                      sizeof(m));
    }
    return rc == 0 || WSAGetLastError() == WSAEADDRINUSE;
  }

  // The group's datagrams leave by the interface set with IP_MULTICAST_IF; a unicast
  // reply names its interface and source address in its control data (IP_PKTINFO).
  void Send(bool v6, const std::string& data, const IpAddr& to, uint16_t port,
            const Link& l) override {
    std::optional<Sock>& slot = v6 ? s6 : s4;
    if (!slot) return;
    SOCKET s = slot->s;
    bool group = v6 ? to.b[0] == 0xff : (to.b[0] & 0xf0) == 0xe0;
    auto own = AddressOn(l, v6, to);
    if (!own) return;
    sockaddr_storage ss{};
    int len = 0;
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))] = {};
    WSAMSG msg{};
    WSABUF buf{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      std::memcpy(&sa->sin6_addr, to.b.data(), 16);
      if (to.IsLinkLocal() || group) sa->sin6_scope_id = static_cast<ULONG>(l.index);
      len = sizeof(*sa);
      if (group) {
        SetInt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<DWORD>(l.index));
      } else {
        IN6_PKTINFO pi{};
        std::memcpy(&pi.ipi6_addr, own->b.data(), 16);
        pi.ipi6_ifindex = static_cast<ULONG>(l.index);
        PutControl(msg, control, IPPROTO_IPV6, IPV6_PKTINFO, pi);
      }
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      std::memcpy(&sa->sin_addr, to.b.data(), 4);
      len = sizeof(*sa);
      if (group) {
        in_addr ifaddr;
        std::memcpy(&ifaddr, own->b.data(), 4);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifaddr),
                   sizeof(ifaddr));
      } else {
        IN_PKTINFO pi{};
        std::memcpy(&pi.ipi_addr, own->b.data(), 4);
        pi.ipi_ifindex = static_cast<ULONG>(l.index);
        PutControl(msg, control, IPPROTO_IP, IP_PKTINFO, pi);
      }
    }
    msg.name = reinterpret_cast<sockaddr*>(&ss);
    msg.namelen = len;
    DWORD sent = 0;
    WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr);
  }

  base::Error Serve(const base::Context& ctx, detail::Core& core) override;

  void Close() override {
    s4.reset();
    s6.reset();
  }

 private:
  // Reads every waiting datagram, until a failure that ends the responder.
  void Drain(Sock& sock, detail::Core& core) {
    std::string buf(detail::kMaxDatagram, '\0');
    while (true) {
      sockaddr_storage ss{};
      alignas(WSACMSGHDR) char control[256];
      WSABUF data{static_cast<ULONG>(buf.size()), buf.data()};
      WSAMSG msg{};
      msg.name = reinterpret_cast<sockaddr*>(&ss);
      msg.namelen = sizeof(ss);
      msg.lpBuffers = &data;
      msg.dwBufferCount = 1;
      msg.Control = {sizeof(control), control};
      DWORD n = 0;
      if (recv_msg_(sock.s, &msg, &n, nullptr, nullptr) != 0) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) return;
        // A datagram larger than the buffer, or errors the network reported for one
        // datagram rather than for the socket.
        if (e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET || e == WSAEHOSTUNREACH ||
            e == WSAENETUNREACH || e == WSAENETDOWN || e == WSAENOBUFS) {
          continue;
        }
        fatal_ = detail::ReceiveError(base::ErrnoFromWin(static_cast<DWORD>(e)));
        return;
      }
      if (msg.dwFlags & (MSG_TRUNC | MSG_CTRUNC)) continue;
      Packet p;
      p.v6 = sock.v6;
      p.data.assign(buf.data(), n);
      if (!detail::SourceOf(ss, p)) continue;
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          IN_PKTINFO pi;
          std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof(pi));
          p.ifindex = static_cast<int>(pi.ipi_ifindex);
          p.to_group = (reinterpret_cast<const uint8_t*>(&pi.ipi_addr)[0] & 0xf0) == 0xe0;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          IN6_PKTINFO pi;
          std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof(pi));
          p.ifindex = static_cast<int>(pi.ipi6_ifindex);
          p.to_group = reinterpret_cast<const uint8_t*>(&pi.ipi6_addr)[0] == 0xff;
        }
      }
      core.Handle(*this, p);
    }
  }

  std::optional<Sock> s4, s6;
  LPFN_WSARECVMSG recv_msg_ = nullptr;
  base::Error fatal_;
};

base::Error WinSockets::Serve(const base::Context& ctx, detail::Core& core) {
  Event stop_event;
  if (stop_event.get() == WSA_INVALID_EVENT) return detail::ReceiveError(WsaErrno());
  base::OnDone stop(ctx, [&stop_event] { WSASetEvent(stop_event.get()); });

  // The stop event first: a wait reports the lowest signalled one.
  WSAEVENT events[3] = {stop_event.get()};
  Sock* socks[3] = {nullptr};
  DWORD count = 1;
  for (auto* slot : {&s4, &s6}) {
    if (!*slot) continue;
    socks[count] = &**slot;
    events[count++] = (*slot)->ready;
  }
  using Clock = std::chrono::steady_clock;
  core.AnnounceAll(*this);
  // Announcements sent so far, and when the next one is due.
  size_t announced = 1;
  auto next = Clock::now() + detail::kAnnounceGaps[0];
  while (!fatal_) {
    DWORD timeout = WSA_INFINITE;
    if (announced <= std::size(detail::kAnnounceGaps)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<DWORD>(left > 0 ? left : 0);
    }
    DWORD rc = WSAWaitForMultipleEvents(count, events, FALSE, timeout, FALSE);
    if (rc == WSA_WAIT_FAILED) {
      fatal_ = detail::ReceiveError(WsaErrno());
      break;
    }
    if (rc == WSA_WAIT_EVENT_0 || ctx.Done()) break;
    if (rc == WSA_WAIT_TIMEOUT) {
      core.AnnounceAll(*this);
      if (announced < std::size(detail::kAnnounceGaps)) {
        next += detail::kAnnounceGaps[announced];
      }
      ++announced;
      continue;
    }
    for (DWORD i = 1; i < count && !fatal_; ++i) {
      // Resets the event before reading, so a datagram arriving meanwhile sets it again.
      WSANETWORKEVENTS seen;
      WSAEnumNetworkEvents(socks[i]->s, events[i], &seen);
      Drain(*socks[i], core);
    }
  }
  return fatal_;
}

}  // namespace

base::Result<std::unique_ptr<detail::Sockets>> detail::NewSockets() {
  if (!StartWinsock()) return base::Fail(OpenError(WsaErrno()));
  return std::unique_ptr<Sockets>(std::make_unique<WinSockets>());
}

}  // namespace mdns
