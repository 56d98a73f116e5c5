#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvel::ssh {

// A byte buffer with a consumed front, so that packets are opened and sealed
// where they lie and the storage is only moved when its tail runs short.
// Only the part ever written is wiped at the end: the rest of the storage was
// never touched (a short session need not fault in half a megabyte to zero it).
class ByteQueue {
 public:
  explicit ByteQueue(std::size_t capacity);
  ~ByteQueue();
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  std::uint8_t* data() { return storage_.get() + head_; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  std::span<std::uint8_t> span() { return {data(), size()}; }
  void consume(std::size_t count);
  // Room for count more bytes at the tail, which the caller may write before
  // it commits them; grows only when allowed.
  std::uint8_t* reserve(std::size_t count, bool grow);
  std::size_t room();  // free tail after moving the data to the front
  // The free tail for a reader that writes only what it then commits.
  std::uint8_t* tail() { return storage_.get() + tail_; }
  void commit(std::size_t count) {
    tail_ += count;
    written_ = std::max(written_, tail_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_, head_ = 0, tail_ = 0;
  std::size_t written_ = 0;  // the storage below this may hold data
};

}  // namespace quorvel::ssh
