#pragma once
// Waiting for a socket to become readable and/or writable at once, which the
// deadline socket cannot do: a writer blocked on a full socket must keep
// reading, or two peers that both write would wait on each other forever.
#include "platform/sockets.hpp"

namespace quorvel::ssh {

struct Readiness {
  bool readable = false;
  bool writable = false;
};

// 1 when ready (an error or hang-up counts as both), 0 on time-out, -1 on failure.
int pollSocket(platform::SocketHandle handle, bool read, bool write, int timeoutMs, Readiness& out);

}  // namespace quorvel::ssh
