// Clip-size buffers kept from one clip to the next: what is kept, how many,
// and that a message's data gives its buffer back when it is let go.
#include <gtest/gtest.h>

#include <string>

#include "core/buffers.hpp"
#include "direct/wire.hpp"

namespace quorvel::buffers {
namespace {

constexpr std::size_t kMB = 1'000'000;

TEST(Buffers, KeepsAtMostTwoClipSizeBlocks) {
  release();
  std::string a = take(7 * kMB), b = take(5 * kMB), c = take(5 * kMB), small = take(1000);
  ASSERT_GE(a.capacity(), 7 * kMB);
  ASSERT_GE(b.capacity(), 5 * kMB);
  a.assign(100, 'x');
  const char *atA = a.data(), *atB = b.data();
  const std::size_t smallRoom = small.capacity(), atRoom = a.capacity() + b.capacity();
  giveBack(std::move(a));
  giveBack(std::move(b));
  giveBack(std::move(c));
  giveBack(std::move(small));
  EXPECT_EQ(keptRoom(), atRoom);
  EXPECT_TRUE(a.empty() && a.capacity() < kMB);
  EXPECT_GE(c.capacity(), 5 * kMB);  // a third stays with its owner
  EXPECT_EQ(small.capacity(), smallRoom);

  // The smallest kept block that fits, empty; a request larger than every
  // kept block gets a fresh one.
  std::string next = take(4 * kMB);
  EXPECT_EQ(next.data(), atB);
  EXPECT_TRUE(next.empty());
  std::string large = take(9 * kMB);
  EXPECT_GE(large.capacity(), 9 * kMB);
  std::string other = take(6 * kMB);
  EXPECT_EQ(other.data(), atA);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(keptRoom(), 0u);
  release();
}

TEST(Buffers, MessageDataGivesItsBufferBack) {
  const struct {
    const char* name;
    bool reassigned;  // replaced by a new text, else ended
  } cases[] = {{"ended", false}, {"reassigned", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release();
    std::string buffer = take(6 * kMB);
    buffer.assign("{\"data\":\"AAAA\"}");
    const std::size_t room = buffer.capacity();
    {
      MessageData data(std::move(buffer), 9, 4);
      EXPECT_EQ(data.view(), "AAAA");
      EXPECT_EQ(keptRoom(), 0u);
      if (c.reassigned) {
        data = std::string("Zg==");
        EXPECT_EQ(data.view(), "Zg==");
        EXPECT_EQ(keptRoom(), room);
      }
    }
    EXPECT_EQ(keptRoom(), room);
  }
  release();
}

}  // namespace
}  // namespace quorvel::buffers
