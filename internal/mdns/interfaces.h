// The computer's network interfaces with their flags, hardware address and addresses,
// read from the system in its own order (by interface index).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "mdns/ip.h"

namespace mdns {

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  bool multicast = false;
  // Empty when the interface has none or only zero bytes (tunnels, loopback).
  std::vector<uint8_t> hardware_addr;
  // IPv4 addresses first, then IPv6, each in the system's order.
  std::vector<IpPrefix> addrs;
};

// Every interface of the current network namespace, sorted by index.
base::Result<std::vector<Interface>> ListInterfaces();

}  // namespace mdns
