// The computer's private addresses as host:port texts, best first, for phones: the
// pairing QR code and the console list them, and the DNS-SD keeper watches them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace lan {

// At most n texts "a.b.c.d:port" or "[v6]:port": private addresses only (10/8,
// 172.16/12, 192.168/16, fc00::/7), IPv4 first, real network adapters before virtual
// ones; tunnels only when nothing else exists. Fails only when the interfaces cannot
// be listed.
base::Result<std::vector<std::string>> LocalAddrs(int port, int n);

}  // namespace lan
