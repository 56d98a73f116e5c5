#pragma once
// One open connection of the direct route as `stop` sees it: the SSH
// engine's breaker, which reaches the connection from the first handshake
// byte on, and makes a handshake that has not started yet fail at once.
#include <chrono>
#include <memory>
#include <string_view>

#include "ssh/ssh.hpp"

namespace quorvel {

using directLink = ssh::Breaker;

// What both ends of a direct connection speak.
inline constexpr std::string_view kDirectUser = "orlix-direct";
inline constexpr std::string_view kDirectChannelType = "quorvel-direct-v1";
inline constexpr auto kDirectSessionTime = std::chrono::seconds(60);

}  // namespace quorvel
