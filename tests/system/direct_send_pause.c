/* Loaded into the messenger with LD_PRELOAD by direct_go_test.py: after
   every short send on a connection to port 2343 (an SSH packet without
   much payload, such as a channel's end-of-file) the sending thread waits
   QUORVEL_SEND_PAUSE_MS milliseconds, as a busy machine may make it wait
   before the call returns. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

enum { kShortPacket = 64, kDirectPort = 2343 };

static int toDirectPort(int fd) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  if (getpeername(fd, (struct sockaddr*)&peer, &length) != 0) return 0;
  if (peer.ss_family == AF_INET) return ntohs(((struct sockaddr_in*)&peer)->sin_port) == kDirectPort;
  if (peer.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6*)&peer)->sin6_port) == kDirectPort;
  return 0;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  ssize_t sent = real(fd, data, size, flags);
  const char* pause = getenv("QUORVEL_SEND_PAUSE_MS");
  if (pause && sent > 0 && sent <= kShortPacket && toDirectPort(fd)) {
    long ms = atol(pause);
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&wait, NULL);
  }
  return sent;
}
