#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace quorvel::platform {

void watchInterrupt(std::function<void()> onFirst) {
  // Blocked in this thread before any server task exists, so every later
  // task inherits the mask and the signal waits for sigwait below; later
  // interrupts stay pending and are never acted on.
  // The end of the session (SIGHUP, a closed terminal) and a polite kill
  // (SIGTERM) end the program in the same orderly way.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onFirst = std::move(onFirst)] {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) onFirst();
  }).detach();
}

namespace {

// Any local user can read the command lines of every process, so the page
// URL with its token never goes on one. The browser gets a file instead that
// forwards to the page, in a folder of the user's own; a confined browser
// (snap) reads only the user's home and only outside hidden folders there,
// so the folder sits right in the home where that is possible.
constexpr const char* kLaunchFile = "QUORVEL-Messenger.html";

// The forwarding folder's name: this prefix and the six characters that
// mkdtemp puts in place of its XXXXXX.
constexpr std::string_view kLaunchPrefix = "quorvel-start-";
constexpr std::size_t kLaunchSuffix = 6;

std::mutex launchMutex;
std::string launchFolder;  // empty once removed
// The folder, held open and locked while it is ours: a later start tells by
// the lock whether the folder of an earlier one still has its owner.
int launchDirectory = -1;

std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string forwardingPage(const std::string& url) {
  std::string target = htmlEscaped(url);
  return "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\"><title>QUORVEL Messenger</title></head>\n"
         "<body><p><a href=\"" + target + "\">QUORVEL Messenger öffnen</a></p></body></html>\n";
}

bool absoluteFolder(const char* path) { return path && path[0] == '/'; }

// A folder in which nobody else can rename or replace our entries: owned by
// us or by root, and writable by others only with the sticky bit.
bool onlyOursToChange(int directory) {
  struct stat info{};
  if (::fstat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// Our own folder: a folder of ours with mode 0700.
bool privateFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// Removes the forwarding folders that earlier starts left behind (a kill,
// a crash): ours, and no longer locked by a running instance.
void removeStaleFolders(int base) {
  int listing = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return;
  }
  while (dirent* entry = ::readdir(entries)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kLaunchPrefix) || name.size() != kLaunchPrefix.size() + kLaunchSuffix) continue;
    int folder = ::openat(base, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    struct stat info{};
    if (::fstat(folder, &info) == 0 && privateFolder(info) && ::flock(folder, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(folder, kLaunchFile, 0);
      ::unlinkat(base, entry->d_name, AT_REMOVEDIR);  // only when nothing else is in it
    }
    ::close(folder);
  }
  ::closedir(entries);
}

// Makes the private folder and the forwarding file in it; the path of the
// file, or empty when neither the home nor the runtime folder takes it. A
// base folder in which others could swap our folder for theirs is passed
// over, and the folder is checked by its descriptor before and after the
// file is written.
std::string writeForwardingFile(const std::string& url) {
  std::string page = forwardingPage(url);
  for (const char* base : {std::getenv("HOME"), std::getenv("XDG_RUNTIME_DIR")}) {
    if (!absoluteFolder(base)) continue;
    int baseDirectory = ::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseDirectory < 0) continue;
    if (!onlyOursToChange(baseDirectory)) {
      ::close(baseDirectory);
      continue;
    }
    removeStaleFolders(baseDirectory);
    std::string folder = std::string(base) + (std::string(base).ends_with('/') ? "" : "/") +
                         std::string(kLaunchPrefix) + std::string(kLaunchSuffix, 'X');
    if (!mkdtemp(folder.data())) {  // mode 0700
      ::close(baseDirectory);
      continue;
    }
    std::string name = folder.substr(folder.rfind('/') + 1);
    int directory = ::openat(baseDirectory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat before{}, after{};
    bool ours = directory >= 0 && ::fstat(directory, &before) == 0 && privateFolder(before) &&
                ::flock(directory, LOCK_EX | LOCK_NB) == 0;
    int file = !ours ? -1
                     : ::openat(directory, kLaunchFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = file >= 0 && ::write(file, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    if (file >= 0 && ::close(file) != 0) written = false;
    // The name must still lead to the very folder we wrote into.
    written = written && ::fstatat(baseDirectory, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
              after.st_dev == before.st_dev && after.st_ino == before.st_ino && privateFolder(after);
    std::string path = folder + "/" + kLaunchFile;
    if (written) {
      ::close(baseDirectory);
      std::lock_guard lock(launchMutex);
      launchFolder = folder;
      launchDirectory = directory;
      return path;
    }
    if (directory >= 0) {
      ::unlinkat(directory, kLaunchFile, 0);
      ::close(directory);
    }
    ::unlinkat(baseDirectory, name.c_str(), AT_REMOVEDIR);
    ::close(baseDirectory);
  }
  return {};
}

}  // namespace

void launchDone() {
  std::lock_guard lock(launchMutex);
  if (launchFolder.empty()) return;
  ::unlinkat(launchDirectory, kLaunchFile, 0);
  ::rmdir(launchFolder.c_str());
  ::close(launchDirectory);
  launchDirectory = -1;
  launchFolder.clear();
}

Result<> launchBrowser(const std::string& url, std::function<void()> onFailure) {
  std::string file = writeForwardingFile(url);
  if (file.empty()) return fail("Browser nicht gestartet.");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The console belongs to the messenger: the opener's chatter goes nowhere.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The browser must not inherit the messenger's blocked interrupt or its
  // ignored SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t child = 0;
  int status = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    launchDone();
    return fail("Browser nicht gestartet.");
  }
  // xdg-open starts and may still find no way to open the page (status 3 on
  // a machine without a desktop); that counts as a failed start too. It may
  // also wait for the browser it started, so its end is awaited here in the
  // background.
  try {
    std::thread([child, onFailure = std::move(onFailure)] {
      int outcome = 0;
      pid_t ended;
      do ended = waitpid(child, &outcome, 0);
      while (ended < 0 && errno == EINTR);
      if (ended == child && WIFEXITED(outcome) && WEXITSTATUS(outcome) == 0) return;
      launchDone();
      if (onFailure) onFailure();
    }).detach();
  } catch (const std::system_error&) {
    // Without a task to watch the opener its outcome stays unknown, as if
    // it had succeeded; the child is left to be reaped at exit.
  }
  return {};
}

}  // namespace quorvel::platform


namespace quorvel::platform {

void tuneAllocator() {
  // glibc raises its threshold for large blocks to the size of the last one
  // freed, after which clip buffers stay in the per-thread heaps; a fixed
  // threshold keeps them out.
#ifdef M_MMAP_THRESHOLD
  constexpr int kOwnBlockFrom = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kOwnBlockFrom);
#endif
  // glibc makes up to eight heaps (arenas) per core; each keeps about 40 kB
  // resident after a trim, 4.8 MB on 15 cores. Four are plenty for the
  // program's few busy threads.
#ifdef M_ARENA_MAX
  constexpr int kMostHeaps = 4;
  mallopt(M_ARENA_MAX, kMostHeaps);
#endif
}

// A core limit of 0, hard as well, so that nothing in the process can raise
// it again. (Making the process not dumpable would do the same, but would
// also hand its /proc entries to root and hide them from the user's tools.)
void noCoreDumps() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// glibc keeps what connection tasks freed in their arenas; after a burst of
// connections that is many times the live memory.
void returnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quorvel::platform
