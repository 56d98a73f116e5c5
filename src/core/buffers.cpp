#include "core/buffers.hpp"

#include <array>
#include <mutex>

namespace quorvel::buffers {
namespace {

// Smaller blocks come from the allocator's heaps, where freed room is
// reused anyway.
constexpr std::size_t kKeptFrom = 1 << 20;
#ifdef _WIN32
// Windows builds keep none and make blocks of the size asked for: the
// Windows heap's own handling of large blocks is left as it is there.
constexpr std::size_t kKeptBlocks = 0;
constexpr std::size_t kStep = 1;
#else
constexpr std::size_t kKeptBlocks = 2;
// Fresh blocks are made in whole steps, so that a kept one serves requests
// that differ by a few bytes (a body, a document, their decoded clips).
constexpr std::size_t kStep = 1 << 20;
#endif

struct Kept {
  std::mutex mutex;
  std::array<std::string, kKeptBlocks> blocks;  // an empty slot has no room of its own
};

Kept& kept() {
  static Kept instance;
  return instance;
}

}  // namespace

std::string take(std::size_t capacity) {
  std::string out;
  if (capacity < kKeptFrom) {
    out.reserve(capacity);
    return out;
  }
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    std::string* best = nullptr;
    for (auto& block : k.blocks)
      if (block.capacity() >= capacity && (!best || block.capacity() < best->capacity())) best = &block;
    if (best) {
      out.swap(*best);
      out.clear();
      return out;
    }
  }
  // The string's room leaves one byte for its terminating zero.
  out.reserve((capacity + kStep) / kStep * kStep - 1);
  return out;
}

void giveBack(std::string&& text) noexcept {
  if (text.capacity() < kKeptFrom) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  for (auto& block : k.blocks) {
    if (block.capacity() >= kKeptFrom) continue;
    block.swap(text);
    return;
  }
}

void release() noexcept {
  std::array<std::string, kKeptBlocks> freed;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  freed.swap(k.blocks);
}

std::size_t keptRoom() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  std::size_t room = 0;
  for (auto& block : k.blocks)
    if (block.capacity() >= kKeptFrom) room += block.capacity();
  return room;
}

}  // namespace quorvel::buffers
