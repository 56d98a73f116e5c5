// What every fuzz target shares.
#pragma once

#include <gcrypt.h>

namespace quorvel::fuzz {

// A property that does not hold stops the run at the place that broke it.
inline void trapUnless(bool condition) {
  if (!condition) __builtin_trap();
}

// libgcrypt without secure memory: its locked pages are not seen by the
// sanitizers' allocator and its leak check.
inline void startLibgcrypt() {
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

}  // namespace quorvel::fuzz
