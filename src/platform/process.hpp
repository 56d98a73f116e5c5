#pragma once
// The process-level facilities that differ between Windows and the rest: the
// console interrupt, the browser launch, the allocator's tuning and its freed
// memory, core dumps, and the descriptor limit.
#include <cstddef>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace quorvel::platform {

// From this call on an interrupt (Ctrl+C, Ctrl+Break) no longer ends the
// process; the first one runs onFirst on a background task, later ones are
// ignored.
void watchInterrupt(std::function<void()> onFirst);

// Hands the URL to the user's default browser without waiting for it. Where
// the opener reports its outcome later, a failure runs onFailure on a
// background task. What the browser needs meanwhile stays until launchDone().
Result<> launchBrowser(const std::string& url, std::function<void()> onFailure);

// Removes what launchBrowser left for the browser; from any thread, more than
// once.
void launchDone();

// Sets the allocator up for the program's load, once at start:
// - every block of a megabyte or more comes straight from the system and goes
//   back when it is freed. Clip sessions each hold a few such blocks for a
//   moment; kept in the heap after use, they would add up to several times
//   the live memory.
// - a few heaps whatever the number of cores and threads: each heap that a
//   thread ever used keeps some of its memory for good, and hundreds of page
//   connections come and go.
void tuneAllocator();

// A crash of the process leaves no memory image behind: it would hold the
// launch token and the device key.
void noCoreDumps();

// Gives the system back what the allocator keeps of freed memory.
void returnFreedMemory();

// How many descriptors the process may hold open, or 0 where no such limit
// applies.
std::size_t descriptorLimit();

}  // namespace quorvel::platform
