#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace quorvel::platform {

void watchInterrupt(std::function<void()> onFirst) {
  // Blocked in this thread before any server task exists, so every later
  // task inherits the mask and the signal waits for sigwait below; later
  // interrupts stay pending and are never acted on.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onFirst = std::move(onFirst)] {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) onFirst();
  }).detach();
}

Result<> launchBrowser(const std::string& url) {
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
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  int status = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return fail("Browser nicht gestartet.");
  // Reaped in the background; what becomes of the child does not matter.
  std::thread([child] {
    int ignored = 0;
    waitpid(child, &ignored, 0);
  }).detach();
  return {};
}

}  // namespace quorvel::platform

namespace quorvel::platform {

void prepareConsole() {}

}  // namespace quorvel::platform

namespace quorvel::platform {

// glibc raises its threshold for such blocks to the size of the last one
// freed, after which clip buffers stay in the per-thread heaps; a fixed
// threshold keeps them out.
void returnLargeBlocks() {
#ifdef M_MMAP_THRESHOLD
  constexpr int kOwnBlockFrom = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kOwnBlockFrom);
#endif
}

}  // namespace quorvel::platform
