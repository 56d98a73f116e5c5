/* Loaded into the messenger with LD_PRELOAD by page_load_test.py: makes the
   system refuse to take data as it does when TCP memory runs out. From the
   first send() of at least 4096 bytes on, every send() fails with EAGAIN for
   QUORVEL_STALL_MS milliseconds while poll() keeps saying "writable"; then
   the number of send() calls made during that time is written to the file
   that QUORVEL_STALL_LOG names, and sending works again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int state;  /* 0 before the stall, 1 during it, 2 after it */
static double stall_end;
static long refused;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  pthread_mutex_lock(&lock);
  if (state == 0 && size >= 4096) {
    const char* ms = getenv("QUORVEL_STALL_MS");
    state = 1;
    stall_end = now() + (ms ? atoi(ms) : 1000) / 1000.0;
  }
  if (state == 1) {
    if (now() < stall_end) {
      ++refused;
      pthread_mutex_unlock(&lock);
      errno = EAGAIN;
      return -1;
    }
    state = 2;
    const char* log = getenv("QUORVEL_STALL_LOG");
    FILE* out = log ? fopen(log, "w") : NULL;
    if (out) {
      fprintf(out, "%ld\n", refused);
      fclose(out);
    }
  }
  pthread_mutex_unlock(&lock);
  return real(fd, data, size, flags);
}
