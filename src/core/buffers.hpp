#pragma once
// Clip-size string buffers kept from one clip to the next. The system clears
// every page before it hands it out, and a fresh block of 7 MB costs
// several milliseconds in first touches alone; a block kept from the last
// clip is already there. At most two blocks are kept (a request body or
// document with its decoded clip), until release(); Windows builds keep none.
#include <cstddef>
#include <string>

namespace quorvel::buffers {

// An empty string with room for at least `capacity` bytes: for a clip-size
// block one that was given back where one is large enough.
std::string take(std::size_t capacity);

// Keeps the room of a clip-size string for a later take() while fewer than
// two are kept; the string is left empty then. Anything else stays as it is.
void giveBack(std::string&& text) noexcept;

// Frees the kept blocks.
void release() noexcept;

// The room of the blocks kept now, in bytes.
std::size_t keptRoom() noexcept;

}  // namespace quorvel::buffers
