/* Loaded into the messenger with LD_PRELOAD by direct_crash_test.py: logs
   every folder creation and every flush, with the flushed path, to the file
   that QUORVEL_SYNC_LOG names, so the test can tell what reached the disk in
   which order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void note(const char* what, const char* path) {
  const char* log = getenv("QUORVEL_SYNC_LOG");
  if (!log) return;
  pthread_mutex_lock(&lock);
  FILE* out = fopen(log, "a");
  if (out) {
    fprintf(out, "%s %s\n", what, path);
    fclose(out);
  }
  pthread_mutex_unlock(&lock);
}

int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (!real) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  int result = real(path, mode);
  if (result == 0) note("mkdir", path);
  return result;
}

/* Folders of the profile are made relative to the descriptor of the folder
   that holds them. */
int mkdirat(int dirfd, const char* name, mode_t mode) {
  static int (*real)(int, const char*, mode_t);
  if (!real) real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  int result = real(dirfd, name, mode);
  if (result != 0) return result;
  char link[64], path[PATH_MAX + 1];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t length = dirfd == AT_FDCWD || name[0] == '/' ? 0 : readlink(link, path, PATH_MAX);
  if (length < 0) return result;
  path[length] = 0;
  char full[2 * PATH_MAX + 2];
  snprintf(full, sizeof full, "%s%s%s", path, length ? "/" : "", name);
  note("mkdir", full);
  return result;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  char link[64], path[PATH_MAX + 1];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, PATH_MAX);
  if (length >= 0) {
    path[length] = 0;
    note("fsync", path);
  }
  return real(fd);
}
