#include "platform/instance_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvel::platform {

InstanceLock lockInstance(const std::string& path) {
  // Not inherited by the browser that the program starts: the lock must end
  // with this process.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return InstanceLock::failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? InstanceLock::held : InstanceLock::failed;
  }
  // The descriptor stays open until the process ends.
  return InstanceLock::taken;
}

}  // namespace quorvel::platform
