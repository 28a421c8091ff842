// The responder's sockets and event loop, on Asio UDP sockets whose datagrams are read
// with recvmsg so that each query's interface is known.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "mdns/detail/responder.h"
#include "mdns/detail/zone.h"

namespace mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::Link;
using detail::Packet;

namespace {

// Drain copies v6 into each Packet it builds from this socket.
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
  // The length must be set before CMSG_FIRSTHDR, which finds no header in an empty control area.
  // Only one message is written, so the buffer must hold CMSG_SPACE(sizeof(T)); Send sizes its
  // buffer for in6_pktinfo, the larger type it passes.
  msg.msg_controllen = CMSG_SPACE(sizeof(T));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(c), &value, sizeof(T));
}

// Everything runs on one io_context, on the thread that calls Serve. s4 and s6 stay empty until
// Open succeeds, and fatal_ holds the error that ends Serve.
class PosixSockets final : public detail::Sockets {
 public:
  // Any failure resets the slot, so IsOpen reports only fully set-up sockets. Failures of the
  // sharing flags and the common options are ignored. The socket binds the wildcard address so
  // group datagrams from every interface arrive on it.
  base::Result<void> Open(bool v6) override {
    std::optional<Sock>& slot = v6 ? s6 : s4;
    slot.emplace(io_);
    Sock& sock = *slot;
    sock.v6 = v6;
    boost::system::error_code ec;
    sock.s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) {
      slot.reset();
      return base::Fail(detail::OpenError(ec.value()));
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
      return base::Fail(detail::OpenError(e));
    }
    detail::SetCommonOptions(
        v6, [&](int level, int name, int value) { SetInt(fd, level, name, value); });
    sock.s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                              detail::kPort),
                ec);
    if (ec) {
      slot.reset();
      return base::Fail(detail::OpenError(ec.value()));
    }
    sock.s.non_blocking(true, ec);
    return {};
  }

  bool IsOpen(bool v6) const override { return (v6 ? s6 : s4).has_value(); }

  // Joins by interface index (ip_mreqn for IPv4). EADDRINUSE, meaning the socket is already a
  // member there, counts as joined.
  bool Join(bool v6, const Link& l) override {
    int fd = (v6 ? s6 : s4)->s.native_handle();
    if (v6) {
      ipv6_mreq m{};
      std::memcpy(&m.ipv6mr_multiaddr, detail::kGroup6.data(), 16);
      m.ipv6mr_interface = static_cast<unsigned>(l.index);
      return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m)) == 0 ||
             errno == EADDRINUSE;
    }
    ip_mreqn m{};
    std::memcpy(&m.imr_multiaddr, detail::kGroup4, 4);
    m.imr_ifindex = l.index;
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 || errno == EADDRINUSE;
  }

  // The outgoing interface goes in the datagram's control data (the group's interface
  // and a unicast reply's alike).
  void Send(bool v6, const std::string& data, const IpAddr& to, uint16_t port,
            const Link& l) override {
    // A family whose socket did not open drops the message silently.
    std::optional<Sock>& slot = v6 ? s6 : s4;
    if (!slot) return;
    int fd = slot->s.native_handle();
    sockaddr_storage ss{};
    socklen_t len = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr msg{};
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      std::memcpy(&sa->sin6_addr, to.b.data(), 16);
      // Link-local and multicast (first byte 0xff) destinations need the interface as scope id;
      // other destinations keep it 0.
      if (to.IsLinkLocal() || to.b[0] == 0xff) sa->sin6_scope_id = static_cast<uint32_t>(l.index);
      len = sizeof(*sa);
      in6_pktinfo pi{};
      pi.ipi6_ifindex = static_cast<unsigned>(l.index);
      PutControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, pi);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      std::memcpy(&sa->sin_addr, to.b.data(), 4);
      len = sizeof(*sa);
      in_pktinfo pi{};
      pi.ipi_ifindex = l.index;
      PutControl(msg, IPPROTO_IP, IP_PKTINFO, pi);
    }
    msg.msg_name = &ss;
    msg.msg_namelen = len;
    // Retries only on EINTR, so any other failure, such as a full send buffer under MSG_DONTWAIT,
    // drops the datagram. MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    while (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  // The context's end posts io_.stop() so that it runs on the loop's thread. Both sockets are
  // watched before the first announcement, which is posted to run once the loop starts. Each
  // announcement schedules the next after kAnnounceGaps[next_gap], so there are one more
  // announcements than gaps: three gaps give four. timer, next_gap and announce are captured by
  // reference and must outlive io_.run().
  base::Error Serve(const base::Context& ctx, detail::Core& core) override {
    base::OnDone stop(ctx, [this] { asio::post(io_, [this] { io_.stop(); }); });
    if (s4) Watch(*s4, core);
    if (s6) Watch(*s6, core);
    asio::steady_timer timer(io_);
    size_t next_gap = 0;
    std::function<void()> announce = [&] {
      core.AnnounceAll(*this);
      if (next_gap >= std::size(detail::kAnnounceGaps)) return;
      timer.expires_after(detail::kAnnounceGaps[next_gap++]);
      timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) announce();
      });
    };
    asio::post(io_, announce);
    try {
      io_.run();
    } catch (const std::exception& e) {
      // An exception thrown from a handler ends the loop and becomes the returned error.
      fatal_ = base::Errorf("mdns: %s", std::string(e.what()));
    }
    return fatal_;
  }

  // Close errors are ignored. The sockets stay in their slots, so IsOpen still returns true
  // afterwards.
  void Close() override {
    boost::system::error_code ec;
    if (s4) s4->s.close(ec);
    if (s6) s6->s.close(ec);
  }

 private:
  // Reads every waiting datagram; false after a failure that ends the responder.
  bool Drain(Sock& sock, detail::Core& core) {
    int fd = sock.s.native_handle();
    // One kMaxDatagram buffer per drain, reused for every datagram.
    std::string buf(detail::kMaxDatagram, '\0');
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
      // With MSG_DONTWAIT the loop ends on EAGAIN once the queue is empty, so one readiness wakeup
      // handles every datagram waiting.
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
        fatal_ = detail::ReceiveError(e);
        return false;
      }
      // Skips a truncated datagram, or one whose control data was cut and may have lost its packet
      // info, rather than answering from partial data.
      if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
      Packet p;
      p.v6 = sock.v6;
      p.data.assign(buf.data(), static_cast<size_t>(n));
      if (!detail::SourceOf(ss, p)) continue;
      // A destination whose first byte is 224–239 (IPv4 multicast) or 0xff (IPv6 multicast) is a
      // group address. to_group false means the query came to a unicast address.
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
      core.Handle(*this, p);
    }
  }

  // Waits for readability without reading, so Drain does all the reading, and rearms after each
  // successful drain. operation_aborted comes from cancel or close and is ignored. Any other wait
  // error, or a Drain failure, stops the loop, and Serve then returns fatal_. sock and core are
  // captured by reference and must outlive io_.run().
  void Watch(Sock& sock, detail::Core& core) {
    sock.s.async_wait(udp::socket::wait_read,
                      [this, &sock, &core](const boost::system::error_code& ec) {
                        if (ec == asio::error::operation_aborted) return;
                        if (ec) {
                          fatal_ = detail::ReceiveError(ec.value());
                          io_.stop();
                          return;
                        }
                        if (!Drain(sock, core)) {
                          io_.stop();
                          return;
                        }
                        Watch(sock, core);
                      });
  }

  asio::io_context io_;
  std::optional<Sock> s4, s6;
  base::Error fatal_;
};

}  // namespace

// No system start-up is needed here, so this never fails.
base::Result<std::unique_ptr<detail::Sockets>> detail::NewSockets() {
  return std::unique_ptr<Sockets>(std::make_unique<PosixSockets>());
}

}  // namespace mdns
