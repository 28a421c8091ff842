// What both systems' responders share: the interfaces published on, the services,
// what is answered and what is sent when. Each system's form owns the sockets and the
// event loop, and sends through a Sender.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mdns/dns.h"
#include "mdns/ip.h"
#include "mdns/responder.h"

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
  // What Run returns once its loop ended: the failure that ended it, else ctx's error.
  base::Result<void> End(const base::Context& ctx, const base::Error& fatal, bool stopped) const;

  std::vector<Link> links;

 private:
  void Multicast(Sender& out, const Link& l, const Message& m);

  std::vector<Service> services_;
  std::string host_;
  std::string domain_ = "local";
  bool ran_ = false;
};

}  // namespace mdns::detail
