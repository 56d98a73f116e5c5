#include <fcntl.h>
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
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  int status = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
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
