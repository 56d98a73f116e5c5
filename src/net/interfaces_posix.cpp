#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "net/interfaces.hpp"

namespace quorvel::net {
namespace {

int prefixOf(const sockaddr* mask, int family) {
  if (!mask || mask->sa_family != family) return -1;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// Finds or adds the entry of the interface name, keeping the system's order.
Interface& entryFor(std::vector<Interface>& list, const char* name) {
  for (auto& entry : list)
    if (entry.name == name) return entry;
  list.push_back(Interface{name, false, {}});
  return list.back();
}

}  // namespace

std::optional<std::vector<Interface>> listInterfaces() {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return std::nullopt;
  std::vector<Interface> list;
  for (ifaddrs* item = first; item; item = item->ifa_next) {
    if (!item->ifa_name) continue;
    Interface& entry = entryFor(list, item->ifa_name);
    if (item->ifa_flags & IFF_UP) entry.up = true;
    const sockaddr* address = item->ifa_addr;
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    InterfaceAddress found;
    if (address->sa_family == AF_INET) {
      found.address.address.family = 4;
      std::memcpy(found.address.address.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
      found.address.address.family = 6;
      std::memcpy(found.address.address.bytes, &v6->sin6_addr, 16);
      found.address.address.scope = v6->sin6_scope_id;
    }
    found.prefixLength = prefixOf(item->ifa_netmask, address->sa_family);
    entry.addresses.push_back(found);
  }
  ::freeifaddrs(first);
  return list;
}

}  // namespace quorvel::net
