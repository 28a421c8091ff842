// What both systems' responders share: the interfaces published on, the services,
// what is answered and what is sent when (Core). Each system's form owns the sockets
// and the event loop (Sockets).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mdns/dns.h"
#include "mdns/ip.h"
#include "mdns/responder.h"

struct sockaddr_storage;

namespace mdns::detail {

inline constexpr uint8_t kGroup4[4] = {224, 0, 0, 251};
inline constexpr std::array<uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                                    0,    0,    0, 0, 0, 0, 0, 0xfb};
// Announcements at start, then one and two seconds later (RFC 6762 §8.3 asks for at
// least two, one second apart).
inline constexpr std::chrono::seconds kAnnounceGaps[] = {std::chrono::seconds(1),
                                                         std::chrono::seconds(2)};
inline constexpr size_t kMaxDatagram = 65536;

// errno-style codes (base::Errno).
base::Error OpenError(int code);
base::Error ReceiveError(int code);

// One interface the responder publishes on.
struct Link {
  int index = 0;
  std::string name;
  std::vector<IpPrefix> addrs;
  bool on4 = false, on6 = false;  // group joined on that family
  std::vector<Record> zone;
};

// One datagram received on the socket of family `v6`.
struct Packet {
  std::string data;
  bool v6 = false;
  IpAddr src;
  uint16_t src_port = 0;
  int ifindex = 0;
  bool to_group = false;  // sent to the multicast group, not to one of our addresses
};

class Sender {
 public:
  // Sends one datagram out of link l on the socket of family `v6`, to the group or to
  // one address. Failures are dropped: a link going away must not stop the others, and
  // the keeper restarts the responder when addresses change.
  virtual void Send(bool v6, const std::string& wire, const IpAddr& to, uint16_t port,
                    const Link& l) = 0;

 protected:
  ~Sender() = default;
};

class Core {
 public:
  // Takes the host name and the interfaces to publish on; ErrNoInterface when none.
  base::Result<void> Init(const Options& opts);
  // Joins the groups of each link, with join(v6, link) on the families whose socket
  // `open4`/`open6` says is open; ErrNoInterface when nothing could be joined.
  base::Result<void> JoinAll(bool open4, bool open6,
                             const std::function<bool(bool v6, const Link&)>& join);
  base::Result<void> Add(Service svc);
  // Called once at the start of Run: fails when it already ran or ctx ended, and makes
  // each link's records.
  base::Result<void> Begin(const base::Context& ctx);
  void AnnounceAll(Sender& out);
  void GoodbyeAll(Sender& out);
  void Handle(Sender& out, const Packet& p);

  std::vector<Link> links;

 private:
  void Multicast(Sender& out, const Link& l, const Message& m);

  std::vector<Service> services_;
  std::string host_;
  std::string domain_ = "local";
  bool ran_ = false;
};

// The multicast sockets of one system (IPv4 and IPv6) and their event loop.
class Sockets : public Sender {
 public:
  virtual ~Sockets() = default;
  // Opens the family's socket on port 5353, shared with the computer's other
  // responders, reporting each datagram's interface.
  virtual base::Result<void> Open(bool v6) = 0;
  virtual bool IsOpen(bool v6) const = 0;
  // Joins the family's group on l; false when it cannot.
  virtual bool Join(bool v6, const Link& l) = 0;
  // Announces (now, then after each of kAnnounceGaps) and hands every datagram to
  // core.Handle until ctx ends; returns the socket failure that ended it sooner, or
  // null.
  virtual base::Error Serve(const base::Context& ctx, Core& core) = 0;
  virtual void Close() = 0;
};

// This system's sockets, none open yet.
base::Result<std::unique_ptr<Sockets>> NewSockets();

// Fills p's source address and port; false for a family other than IPv4 and IPv6.
bool SourceOf(const ::sockaddr_storage& ss, Packet& p);

// The options every responder socket takes beyond its address family: v6 only, hop
// limits of 255 (receivers drop anything less) and its own packets looped back, so
// responders on one computer hear each other. set(level, name, value) sets one.
void SetCommonOptions(bool v6, const std::function<void(int, int, int)>& set);

}  // namespace mdns::detail
