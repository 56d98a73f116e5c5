#pragma once
// Console interrupt and browser launch: the two process-level facilities
// that differ between Windows and the rest.
#include <functional>
#include <string>

#include "core/result.hpp"

namespace quorvel::platform {

// From this call on an interrupt (Ctrl+C, Ctrl+Break) no longer ends the
// process; the first one runs onFirst on a background task, later ones are
// ignored.
void watchInterrupt(std::function<void()> onFirst);

// Hands the URL to the user's default browser without waiting for it.
Result<> launchBrowser(const std::string& url);

}  // namespace quorvel::platform

namespace quorvel::platform {

// Makes the console show the program's UTF-8 lines as they are.
void prepareConsole();

}  // namespace quorvel::platform

namespace quorvel::platform {

// Has the allocator take every block of a megabyte or more straight from the
// system and give it back when it is freed. Clip sessions each hold a few
// such blocks for a moment; kept in the heap after use, they would add up to
// several times the live memory.
void returnLargeBlocks();

}  // namespace quorvel::platform
