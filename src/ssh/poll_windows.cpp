/*
 * Waits on one socket with WSAPoll and translates its events into the requested directions.
 */
#include <winsock2.h>

#include "ssh/poll.hpp"

namespace quorvel::ssh {

int pollSocket(platform::SocketHandle handle, bool read, bool write, int timeoutMs, Readiness& out) {
  out = {};
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(handle);
  entry.events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
  int n = ::WSAPoll(&entry, 1, timeoutMs);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  bool trouble = entry.revents & (POLLERR | POLLHUP | POLLNVAL);
  // Trouble marks a requested direction as ready, so the next socket call can run and report the
  // actual error.
  out.readable = read && (trouble || (entry.revents & POLLRDNORM));
  out.writable = write && (trouble || (entry.revents & POLLWRNORM));
  return 1;
}

}  // namespace quorvel::ssh
