#pragma once
// Numeric endpoints and their text: IPv4 and IPv6 addresses as people and
// peers write them, and the one canonical form we write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.hpp"

namespace quorvel::net {

// A numeric endpoint: an IPv4 or IPv6 address and a port.
struct Endpoint {
  platform::SocketAddress address;

  // "127.0.0.1" or "::1" (no brackets, no zone) and a port.
  static std::optional<Endpoint> parse(std::string_view ip, std::uint16_t port);
  std::string ipText() const;       // canonical text, IPv6 without brackets
  std::string text() const;         // "1.2.3.4:5" or "[::1]:5"
  std::uint16_t port() const { return address.port; }
};

}  // namespace quorvel::net
