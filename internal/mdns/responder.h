// A small multicast DNS responder that publishes DNS-SD services (RFC 6762, 6763)
// without relying on a system daemon. It shares port 5353 with any other responder on
// the computer, answers only for the service names it was given and never probes or
// claims the host name, whose owner is the system's own responder when there is one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mdns {

struct Service {
  std::string instance;  // one label of at most 63 bytes, any UTF-8
  std::string type;      // "_name._tcp" or "_name._udp"
  std::string domain = "local";
  uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" entries, in order
};

struct Options {
  // Interface names to publish on; empty means every multicast interface that is up.
  std::vector<std::string> interfaces;
};

class Responder {
 public:
  // Reads the interfaces and their addresses, opens the multicast sockets on port 5353
  // (IPv4 and, where the system has it, IPv6) and joins the groups. Fails when the IPv4
  // socket cannot be opened or no interface can be joined.
  static base::Result<std::unique_ptr<Responder>> Create(Options opts);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Adds a service to publish. Call before Run.
  base::Result<void> Add(Service svc);

  // Announces the services, answers queries until ctx ends, then sends goodbye
  // records. Returns ctx.Err() when ctx ended, or the socket failure that stopped it.
  // Runs once.
  base::Result<void> Run(const base::Context& ctx);

 private:
  struct Impl;
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

const base::Error& ErrNoInterface();  // "mdns: aucune interface multicast utilisable"

}  // namespace mdns
