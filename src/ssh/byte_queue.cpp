/*
 * Holds live bytes between head_ and tail_ in one heap block. Writers obtain tail space from
 * reserve() or tail() and then commit; readers take from the front and consume. Both reserve() and
 * room() may move the data, so pointers obtained earlier must not be kept across them.
 */
#include "ssh/byte_queue.hpp"

#include <algorithm>
#include <cstring>

#include "core/bytes.hpp"

namespace quorvel::ssh {

ByteQueue::ByteQueue(std::size_t capacity) : storage_(new std::uint8_t[capacity]), capacity_(capacity) {}

ByteQueue::~ByteQueue() { wipe(storage_.get(), written_); }

void ByteQueue::consume(std::size_t count) {
  head_ += count;
  if (head_ == tail_) head_ = tail_ = 0;
}

std::size_t ByteQueue::room() {
  if (head_ > 0 && capacity_ - tail_ < capacity_ / 2) {
    std::memmove(storage_.get(), storage_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  return capacity_ - tail_;
}

std::uint8_t* ByteQueue::reserve(std::size_t count, bool grow) {
  if (capacity_ - tail_ >= count) {
    written_ = std::max(written_, tail_ + count);
    return storage_.get() + tail_;
  }
  if (head_ > 0) {
    std::memmove(storage_.get(), storage_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (capacity_ - tail_ < count) {
    if (!grow) return nullptr;
    std::size_t capacity = std::max(capacity_ * 2, tail_ + count);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
    std::memcpy(bigger.get(), storage_.get(), tail_);
    // The old block is wiped up to its high-water mark before it is freed; the new one restarts
    // that mark at the copied bytes.
    wipe(storage_.get(), written_);
    storage_ = std::move(bigger);
    capacity_ = capacity;
    written_ = tail_;
  }
  written_ = std::max(written_, tail_ + count);
  return storage_.get() + tail_;
}

}  // namespace quorvel::ssh
