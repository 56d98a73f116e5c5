#pragma once
// One open connection of the direct route as `stop` sees it: the SSH
// engine's breaker, which reaches the connection from the first handshake
// byte on, and makes a handshake that has not started yet fail at once.
#include <memory>

#include "ssh/ssh.hpp"

namespace quorvel {

using directLink = ssh::Breaker;

}  // namespace quorvel
