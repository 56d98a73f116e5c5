// Deadline sockets over loopback: deadlines, breaking off from another
// thread, half-close; and the text rules of numeric endpoints.
#include <gtest/gtest.h>

#include <thread>

#include "net/socket.hpp"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;

// The listener stays beside the two ends, so a test can also wait in accept on it after the pair
// is connected.
struct Pair {
  Listener listener;
  Socket client, server;
};

Pair connectedPair() {
  Pair pair;
  // Port 0 lets the system pick a free port, so the real number has to be read back from the
  // listener before connecting.
  pair.listener = std::move(*Listener::listen(*Endpoint::parse("127.0.0.1", 0)));
  auto port = pair.listener.localEndpoint()->port();
  // One thread can do both steps because the kernel completes the connection in the listener's
  // queue before accept takes it.
  pair.client = std::move(*Socket::connect(*Endpoint::parse("127.0.0.1", port), after(5s)));
  pair.server = std::move(*pair.listener.accept(after(5s)));
  return pair;
}

TEST(Socket, DeadlineEndsAWaitingRead) {
  auto pair = connectedPair();
  // The client never sends anything, so only the deadline can end this read.
  pair.server.setDeadline(after(200ms));
  std::uint8_t byte;
  auto started = Clock::now();
  auto got = pair.server.readSome({&byte, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoError::deadline);
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(Socket, BreakOffFromAnotherThreadEndsBlockedCalls) {
  auto pair = connectedPair();
  std::thread breaker([&] {
    std::this_thread::sleep_for(100ms);
    pair.server.breakOff();
    pair.listener.breakOff();
  });
  std::uint8_t byte;
  auto got = pair.server.readSome({&byte, 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoError::broken);
  // No deadline is given here. Whether the other thread breaks the listener off before or during
  // this call, the result must be the same.
  auto accepted = pair.listener.accept();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, IoError::broken);
  breaker.join();
}

TEST(Socket, DataBothWaysWithHalfClose) {
  auto pair = connectedPair();
  Bytes big(3'000'000);
  // The bytes run 0, 7, 14 and so on, with i = 37 giving 259, stored as 3. Since 7 is odd, the
  // pattern repeats only after 256 bytes, so most lost or shifted pieces show up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The writer needs its own thread: 3 MB can exceed the socket buffers, and writing it all before
  // reading could then block.
  std::thread writer([&] {
    ASSERT_TRUE(pair.client.writeAll(big));
    pair.client.closeWrite();
  });
  Bytes received;
  std::uint8_t chunk[65536];
  pair.server.setDeadline(after(10s));
  for (;;) {
    auto got = pair.server.readSome(chunk);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    received.insert(received.end(), chunk, chunk + *got);
  }
  writer.join();
  EXPECT_EQ(received, big);
  ASSERT_TRUE(pair.server.writeAll(asBytes("ok")));
  std::uint8_t reply[2];
  pair.client.setDeadline(after(5s));
  ASSERT_TRUE(pair.client.readExact(reply));
  EXPECT_EQ(asText(reply), "ok");
}

TEST(Endpoint, ParsesAndWritesCanonicalText) {
  // The longest run of zero groups is shortened: 1:0:0:2:0:0:0:3 has runs of two and three, so the
  // second becomes "::". Of equal runs the first is taken, and a single zero group stays written
  // out.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8::1", "2001:db8::1"}, {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"fe80::", "fe80::"},           {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
  };
  for (const auto& c : cases) {
    auto endpoint = Endpoint::parse(c.in, 1);
    ASSERT_TRUE(endpoint) << c.in;
    EXPECT_EQ(endpoint->ipText(), c.out);
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1::2::3", ":::", "1:2:3:4:5:6:7:8:9",
                          "[::1]", "::1%eth0", "12345::", "1.2.3.4 ", "g::"})
    EXPECT_FALSE(Endpoint::parse(bad, 1)) << bad;
}

}  // namespace
}  // namespace quorvel::net
