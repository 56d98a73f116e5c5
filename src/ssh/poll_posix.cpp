/*
 * Waits on one socket with poll and reports only the directions that were asked for.
 */
#include <poll.h>

#include <cerrno>

#include "ssh/poll.hpp"

namespace quorvel::ssh {

int pollSocket(platform::SocketHandle handle, bool read, bool write, int timeoutMs, Readiness& out) {
  out = {};
  pollfd entry{static_cast<int>(handle), static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  int n = ::poll(&entry, 1, timeoutMs);
  // An interrupting signal counts as a time-out, so 0 can come back before timeoutMs has passed.
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  bool trouble = entry.revents & (POLLERR | POLLHUP | POLLNVAL);
  out.readable = read && (trouble || (entry.revents & POLLIN));
  out.writable = write && (trouble || (entry.revents & POLLOUT));
  return 1;
}

}  // namespace quorvel::ssh
