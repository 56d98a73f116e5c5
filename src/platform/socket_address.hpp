#pragma once
// Conversion between the neutral SocketAddress and the system's socket
// address structures, which POSIX and Winsock lay out alike. The including
// file brings the system's socket headers first.
#include <cstring>

#include "platform/sockets.hpp"

namespace quorvel::platform {

inline int toNative(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.family == 6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    v6->sin6_scope_id = address.scope;
    std::memcpy(&v6->sin6_addr, address.bytes, 16);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(address.port);
  std::memcpy(&v4->sin_addr, address.bytes, 4);
  return sizeof *v4;
}

inline bool fromNative(const sockaddr_storage& storage, SocketAddress& out) {
  out = SocketAddress{};
  if (storage.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.family = 6;
    out.port = ntohs(v6->sin6_port);
    out.scope = v6->sin6_scope_id;
    std::memcpy(out.bytes, &v6->sin6_addr, 16);
    return true;
  }
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    out.family = 4;
    out.port = ntohs(v4->sin_port);
    std::memcpy(out.bytes, &v4->sin_addr, 4);
    return true;
  }
  return false;
}

}  // namespace quorvel::platform
