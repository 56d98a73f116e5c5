#pragma once
// The system's network interfaces with their "up" flag and addresses, as the
// direct route needs them to offer the device's own addresses.
#include <optional>
#include <string>
#include <vector>

#include "net/socket.hpp"

namespace quorvel::net {

// One address of an interface with its prefix length (192.168.1.20/24).
struct InterfaceAddress {
  Endpoint address;  // port 0
  int prefixLength = 0;
};

struct Interface {
  std::string name;
  bool up = false;
  std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6 only
};

// None when the system cannot list its interfaces.
std::optional<std::vector<Interface>> listInterfaces();

}  // namespace quorvel::net
