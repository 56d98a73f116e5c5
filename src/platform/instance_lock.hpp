#pragma once
// One running instance per profile: a lock on a file in the profile folder,
// held until the process ends. The system drops it when the process dies in
// any way, so a crashed instance never blocks the next start.
#include <string>

namespace quorvel::platform {

enum class InstanceLock {
  taken,   // this process now holds it, until it ends
  held,    // another running process holds it
  failed,  // the lock file cannot be opened or locked
};

// Takes the lock on the file at path (created 0600 where it is missing, never
// through a link) without waiting.
InstanceLock lockInstance(const std::string& path);

}  // namespace quorvel::platform
