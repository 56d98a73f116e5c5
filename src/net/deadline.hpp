#pragma once
// Absolute deadlines, and the slices in which a blocked wait looks at them.
#include <algorithm>
#include <chrono>

namespace quorvel::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline after(Clock::duration span) { return Clock::now() + span; }

// A blocked wait wakes at least this often to notice breakOff() on platforms
// where shutting a socket down does not wake a waiting poll.
constexpr int kWakeSliceMs = 100;

// Milliseconds for one poll towards the deadline: 0 once it has passed, at
// most one wake slice, rounded up so that the wait does not end just short.
inline int sliceUntil(Deadline deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return static_cast<int>(std::min<long long>(left, kWakeSliceMs));
}

}  // namespace quorvel::net
