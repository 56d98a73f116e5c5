// The SSH engine against itself over real loopback sockets: both roles, every
// cipher, large transfers, re-exchange, refusals, faults and breaking off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "crypto/gcrypt.hpp"
#include "net/socket.hpp"
#include "ssh/auth.hpp"
#include "ssh/kex.hpp"
#include "ssh/messages.hpp"
#include "ssh/packet.hpp"
#include "ssh/ssh.hpp"
#include "ssh/transport.hpp"
#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

using namespace std::chrono_literals;

// Long enough for a slow machine, yet it ends a test that would otherwise hang. It is set on the
// sockets once they are connected.
constexpr auto kTestDeadline = 30s;
constexpr std::string_view kType = "quorvel-direct-v1";

// A xorshift generator, repeatable for a given seed. Adding 1 keeps the start value from being
// zero, from which xorshift would produce zeros forever. Different seeds give different data, so
// an answer mistaken for the request would show.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes data(size);
  std::uint32_t x = 0x9e3779b9u * (seed + 1);
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return data;
}

// An unencrypted packet, as at the start of a connection.
std::string plainPacket(const Bytes& payload) {
  // A sealer that was given no keys writes the packet in clear. There is no MAC at this stage, so
  // the packet number 0 has no influence on the bytes.
  PacketSealer sealer;
  std::string packet(sealer.sealedSize(payload.size()), '\0');
  auto* at = reinterpret_cast<std::uint8_t*>(packet.data());
  std::copy(payload.begin(), payload.end(), at + kPacketHeader);
  sealer.seal(at, payload.size(), 0);
  return packet;
}

crypto::Ed25519Key makeKey() {
  auto key = crypto::Ed25519Key::generate();
  EXPECT_TRUE(key);
  return *key;
}

// One listener on 127.0.0.1 and the keys of both sides.
class SshLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, so tests can run side by side. The real port is
    // known only after listening and is then read back for the dialing side.
    auto at = net::Endpoint::parse("127.0.0.1", 0);
    auto listening = net::Listener::listen(*at);
    ASSERT_TRUE(listening);
    listener = std::move(*listening);
    endpoint = *listener.localEndpoint();
    client.user = "orlix-direct";
    // The configurations hold pointers to the keys of the fixture, so the keys must stay in place
    // until both connections are done.
    client.key = &clientKey;
    client.pinnedHostKey = hostKey.publicKey();
    server.hostKey = &hostKey;
    // Called on the thread that runs serve(), hence the atomic counter. The count lets tests tell
    // how often a client key got as far as the check, whatever the answer was.
    server.authCheck = [this](std::string_view user, const crypto::Ed25519Public& key) {
      ++authChecks;
      return user == "orlix-direct" && key == clientKey.publicKey();
    };
  }

  // Connecting has 5 seconds. After that the longer test deadline applies to the socket, and with
  // it to the handshake and the connection that takes the socket over.
  net::Socket dialSocket() {
    auto socket = net::Socket::connect(endpoint, net::after(5s));
    EXPECT_TRUE(socket);
    socket->setDeadline(net::after(kTestDeadline));
    return std::move(*socket);
  }

  net::Socket acceptSocket() {
    auto socket = listener.accept(net::after(5s));
    EXPECT_TRUE(socket);
    socket->setDeadline(net::after(kTestDeadline));
    return std::move(*socket);
  }

  struct Pair {
    SshResult<std::unique_ptr<Connection>> client, server;
  };

  // Runs serve() on a thread of its own and dial() here.
  Pair handshake() {
    // Both ends wait for each other during the handshake, so they cannot run one after the other
    // on one thread. The server thread also does the accept, and get() collects its result once
    // dial() has returned, whether that succeeded or not.
    auto served = std::async(std::launch::async, [this] { return serve(acceptSocket(), server); });
    auto dialed = dial(dialSocket(), client);
    return {std::move(dialed), served.get()};
  }

  crypto::Ed25519Key hostKey = makeKey();
  crypto::Ed25519Key clientKey = makeKey();
  net::Listener listener;
  net::Endpoint endpoint;
  ClientConfig client;
  ServerConfig server;
  // Written on the server thread and read by the test.
  std::atomic<int> authChecks{0};
};

// Closing one side waits a little for the other to hang up; both at once is quick.
void closeBoth(Connection& a, Connection& b) {
  // Each close() waits for the other end, so one runs on a thread of its own. get() makes sure
  // that b is closed before the caller can destroy it.
  auto other = std::async(std::launch::async, [&b] { b.close(); });
  a.close();
  other.get();
}

// The server side of one exchange: accepts one channel, reads the request to
// its end, answers with the given bytes and EOF.
std::future<SshResult<Bytes>> answerOne(Connection& server, Bytes answer) {
  // The answer is moved into the thread, but the connection is held by reference and has to
  // outlive the future. The reading ends with the client's EOF, so a test that does not call
  // closeWrite() would wait here until the deadline.
  return std::async(std::launch::async, [&server, answer = std::move(answer)]() -> SshResult<Bytes> {
    auto incoming = server.nextChannelOpen();
    if (!incoming) return std::unexpected(incoming.error());
    auto channel = (*incoming)->accept();
    if (!channel) return std::unexpected(channel.error());
    auto request = (*channel)->readToEnd(64 * 1024 * 1024);
    if (!request) return request;
    if (auto written = (*channel)->write(answer); !written) return std::unexpected(written.error());
    if (auto eof = (*channel)->closeWrite(); !eof) return std::unexpected(eof.error());
    (*channel)->close();
    return request;
  });
}

TEST_F(SshLoopback, EveryCipherAndMacCarriesDataBothWays) {
  struct Case {
    std::string cipher, mac;
  } cases[] = {
      {"aes128-gcm@openssh.com", ""},
      {"chacha20-poly1305@openssh.com", ""},
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"aes128-ctr", "hmac-sha2-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    client.algorithms.ciphers = {c.cipher};
    // Only the suites with a separate MAC narrow the list. For the other two the default offer
    // stays, and the connection must still report an empty MAC.
    if (!c.mac.empty()) client.algorithms.macs = {c.mac};
    auto [dialed, served] = handshake();
    ASSERT_TRUE(dialed) << dialed.error().message;
    ASSERT_TRUE(served) << served.error().message;
    // Both ends have to report the same choice, and since both directions use one cipher here, in
    // and out are compared with the same name.
    for (auto* side : {dialed->get(), served->get()}) {
      auto chosen = side->algorithms();
      EXPECT_EQ(chosen.cipherOut, c.cipher);
      EXPECT_EQ(chosen.cipherIn, c.cipher);
      EXPECT_EQ(chosen.macOut, c.mac);
      EXPECT_EQ(chosen.kex, "curve25519-sha256");
      EXPECT_TRUE(chosen.strictKex);
    }
    EXPECT_EQ((*served)->user(), "orlix-direct");
    EXPECT_EQ((*served)->clientKey(), clientKey.publicKey());

    // Neither size is a multiple of 32 KiB, so the last packet in each direction is a short one.
    Bytes request = pattern(300'001, 1), answer = pattern(200'003, 2);
    // The answering thread starts first, because openChannel() returns only after the server has
    // accepted the channel.
    auto answered = answerOne(**served, answer);
    auto channel = (*dialed)->openChannel(kType);
    ASSERT_TRUE(channel) << channel.error().message;
    ASSERT_TRUE((*channel)->write(request));
    ASSERT_TRUE((*channel)->closeWrite());
    auto reply = (*channel)->readToEnd(1 << 20);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, answer);
    auto received = answered.get();
    ASSERT_TRUE(received) << received.error().message;
    EXPECT_EQ(*received, request);
    (*channel)->close();
    closeBoth(**dialed, **served);
    // Back to the defaults, or the MAC list of this case would still narrow the offer of the next.
    client.algorithms = {};
  }
}

TEST_F(SshLoopback, LargeDocumentWithEofBothWaysAndForcedRekeys) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  // 7 MB each way is enough to have data in flight while the keys change.
  Bytes request = pattern(7'000'000, 3), answer = pattern(7'000'000, 4);

  // The server starts a re-exchange of its own while the request streams in,
  // and the client one while it writes; data must pass whole around both.
  auto answered = std::async(std::launch::async, [&]() -> SshResult<Bytes> {
    auto incoming = (*served)->nextChannelOpen();
    if (!incoming) return std::unexpected(incoming.error());
    auto channel = (*incoming)->accept();
    if (!channel) return std::unexpected(channel.error());
    Bytes got(1'000'000);
    std::size_t filled = 0;
    // A read may return less than asked for, so the loop goes on until the first million bytes are
    // there. Zero means EOF, which would be too early here. Six million bytes are then still to
    // come, which puts the re-exchange in the middle of the stream.
    while (filled < got.size()) {
      auto n = (*channel)->read(std::span(got).subspan(filled));
      if (!n || *n == 0) return std::unexpected(SshFault{FaultKind::protocol, "short"});
      filled += *n;
    }
    if (auto rekeyed = (*served)->rekey(); !rekeyed) return std::unexpected(rekeyed.error());
    auto rest = (*channel)->readToEnd(8'000'000);
    if (!rest) return rest;
    got.insert(got.end(), rest->begin(), rest->end());
    if (auto written = (*channel)->write(answer); !written) return std::unexpected(written.error());
    if (auto eof = (*channel)->closeWrite(); !eof) return std::unexpected(eof.error());
    return got;
  });

  auto channel = (*dialed)->openChannel(kType);
  ASSERT_TRUE(channel);
  ByteView whole(request);
  ASSERT_TRUE((*channel)->write(whole.first(3'000'000)));
  // Between two writes of 3 and 4 million bytes, so data sent under the old keys and under the new
  // ones has to join without a gap.
  ASSERT_TRUE((*dialed)->rekey());
  ASSERT_TRUE((*channel)->write(whole.subspan(3'000'000)));
  ASSERT_TRUE((*channel)->closeWrite());
  // The limit equals the size of the answer: exactly 7,000,000 bytes are allowed, and only more
  // than that would be a fault.
  auto reply = (*channel)->readToEnd(7'000'000);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(*reply == answer);
  auto received = answered.get();
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_TRUE(*received == request);
  // The first handshake counts as one. At least one more must follow, but not necessarily two,
  // since the requests of both sides may meet in the same exchange.
  EXPECT_GE((*dialed)->keyExchanges(), 2u);
  EXPECT_GE((*served)->keyExchanges(), 2u);
  closeBoth(**dialed, **served);
}

// A read that waits on an empty channel takes the data straight into its
// buffer, and what does not fit waits in the channel for the next read:
// reads of any size get the stream whole and in order.
TEST_F(SshLoopback, ReadsOfAnySizeGetTheStreamInOrder) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  const Bytes request = pattern(700'000, 5);
  auto answered = std::async(std::launch::async, [&]() -> SshResult<Bytes> {
    auto incoming = (*served)->nextChannelOpen();
    if (!incoming) return std::unexpected(incoming.error());
    auto channel = (*incoming)->accept();
    if (!channel) return std::unexpected(channel.error());
    // Tiny reads, reads just below and just above 32 KiB and one that spans several packets take
    // turns, so the ends of reads and packets keep falling in different places.
    const std::size_t sizes[] = {1, 1000, 32 * 1024 - 1, 70'000, 3, 32 * 1024 + 9};
    Bytes got, buffer(70'000);
    for (std::size_t turn = 0;; ++turn) {
      auto n = (*channel)->read(std::span(buffer).first(sizes[turn % std::size(sizes)]));
      if (!n) return std::unexpected(n.error());
      // Zero is the end of the stream and comes only once the buffered rest has been handed out. A
      // fault is reported separately, so a broken connection cannot pass as a complete request.
      if (*n == 0) return got;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  auto channel = (*dialed)->openChannel(kType);
  ASSERT_TRUE(channel);
  // 700,000 bytes make 14 writes of 50,000, a size that matches none of the reads on the other
  // side.
  for (std::size_t at = 0; at < request.size(); at += 50'000)
    ASSERT_TRUE((*channel)->write(ByteView(request).subspan(at, std::min<std::size_t>(50'000, request.size() - at))));
  ASSERT_TRUE((*channel)->closeWrite());
  auto received = answered.get();
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_TRUE(*received == request);
  closeBoth(**dialed, **served);
}

TEST_F(SshLoopback, BothSidesWritingAtOnceDoNotBlockEachOther) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  // Each side writes nearly a whole window on each of several channels
  // before it reads anything: far more than the sockets buffer, so each side
  // must take in the other's data while its own write waits.
  constexpr int kChannels = 6;
  // Over six channels this is 12 MB in each direction. The two patterns differ, so a side that got
  // its own data back would notice.
  Bytes fromClient = pattern(2'000'000, 5), fromServer = pattern(2'000'000, 6);
  auto writeAllThenRead = [](std::vector<std::unique_ptr<Channel>>& channels, const Bytes& out,
                             const Bytes& in) -> SshResult<bool> {
    // All the writing comes before any reading. If a blocked write did not take in what arrives,
    // both sides would stand here until the deadline.
    for (auto& channel : channels) {
      if (auto w = channel->write(out); !w) return std::unexpected(w.error());
      if (auto e = channel->closeWrite(); !e) return std::unexpected(e.error());
    }
    bool same = true;
    for (auto& channel : channels) {
      auto got = channel->readToEnd(4'000'000);
      if (!got) return std::unexpected(got.error());
      // The result is gathered over all channels and not returned at the first difference, so the
      // remaining channels are still read to their end.
      same = same && *got == in;
    }
    return same;
  };
  std::vector<std::unique_ptr<Channel>> clientChannels, serverChannels;
  // The vector needs no lock: this thread alone fills it, and the test uses it only after get()
  // has returned.
  auto accepting = std::async(std::launch::async, [&]() -> SshResult<> {
    for (int i = 0; i < kChannels; ++i) {
      auto incoming = (*served)->nextChannelOpen();
      if (!incoming) return std::unexpected(incoming.error());
      auto channel = (*incoming)->accept();
      if (!channel) return std::unexpected(channel.error());
      serverChannels.push_back(std::move(*channel));
    }
    return {};
  });
  for (int i = 0; i < kChannels; ++i) {
    auto channel = (*dialed)->openChannel(kType);
    ASSERT_TRUE(channel);
    clientChannels.push_back(std::move(*channel));
  }
  // All channels must be open before the writing starts, since the next thread goes through the
  // vector filled here.
  ASSERT_TRUE(accepting.get());

  auto serverSide =
      std::async(std::launch::async, [&] { return writeAllThenRead(serverChannels, fromServer, fromClient); });
  auto clientSide = writeAllThenRead(clientChannels, fromClient, fromServer);
  ASSERT_TRUE(clientSide) << clientSide.error().message;
  EXPECT_TRUE(*clientSide);
  auto other = serverSide.get();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(*other);
  closeBoth(**dialed, **served);
}

TEST_F(SshLoopback, RejectedChannelShowsCodeAndTextAndRequestsAreRefused) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  auto serverSide = std::async(std::launch::async, [&]() -> SshResult<Bytes> {
    // Counts the open requests, refused ones included. "session" is the first and the accepted
    // channel the second, which is where the byte 2 at the end of the result comes from.
    int seen = 0;
    for (;;) {
      auto incoming = (*served)->nextChannelOpen();
      if (!incoming) return std::unexpected(incoming.error());
      ++seen;
      if ((*incoming)->type() != kType) {
        // A refusal concerns this channel alone. The loop goes on with the same connection and
        // waits for the next request.
        if (auto r = (*incoming)->reject(kAdministrativelyProhibited, "Nicht erlaubt"); !r)
          return std::unexpected(r.error());
        continue;
      }
      // Taken before accept(), while the open request has not been answered yet.
      Bytes extra((*incoming)->extraData().begin(), (*incoming)->extraData().end());
      auto channel = (*incoming)->accept();
      if (!channel) return std::unexpected(channel.error());
      auto request = (*channel)->readToEnd(1000);
      if (!request) return request;
      extra.push_back(static_cast<std::uint8_t>(seen));
      return extra;
    }
  });

  auto refused = (*dialed)->openChannel("session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FaultKind::channelRejected);
  EXPECT_EQ(refused.error().reasonCode, kAdministrativelyProhibited);
  EXPECT_EQ(refused.error().reasonText, "Nicht erlaubt");

  auto channel = (*dialed)->openChannel(kType, asBytes("extra"));
  ASSERT_TRUE(channel);
  // "exec" asks for a reply, and nothing on the server grants it. The outer result has a value
  // because an answer came; the value false is the refusal. The channel stays usable afterwards.
  auto granted = (*channel)->request("exec", {}, true);
  ASSERT_TRUE(granted);
  EXPECT_FALSE(*granted);
  // The server reads its request to the end, so its thread finishes only after this EOF.
  ASSERT_TRUE((*channel)->closeWrite());
  auto seen = serverSide.get();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(asText(*seen), std::string("extra") + char(2));
  closeBoth(**dialed, **served);
}

TEST_F(SshLoopback, ReadToEndStopsAtTheLimit) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  // One byte more than the 1000 the client allows, so the test sits right at the edge: the client
  // gets a fault of the kind limit and not the first 1000 bytes.
  auto answered = answerOne(**served, pattern(1001, 7));
  auto channel = (*dialed)->openChannel(kType);
  ASSERT_TRUE(channel);
  ASSERT_TRUE((*channel)->closeWrite());
  auto reply = (*channel)->readToEnd(1000);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, FaultKind::limit);
  // Whether the server got its whole answer out does not matter here. Its thread still has to end
  // before the connection it refers to is closed.
  answered.get();
  closeBoth(**dialed, **served);
}

TEST_F(SshLoopback, WrongHostKeyStopsBeforeTheClientKeyIsOffered) {
  // A fresh key that the server does not have. The client compares the host key during the key
  // exchange, before it signs in.
  client.pinnedHostKey = makeKey().publicKey();
  auto [dialed, served] = handshake();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, FaultKind::hostKeyMismatch);
  EXPECT_FALSE(served);
  // Zero calls show that the server never got to see which key the client would have used.
  EXPECT_EQ(authChecks.load(), 0);
}

TEST_F(SshLoopback, RefusedKeyFailsBothSides) {
  server.authCheck = [this](std::string_view, const crypto::Ed25519Public&) {
    ++authChecks;
    return false;
  };
  auto [dialed, served] = handshake();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, FaultKind::authentication);
  ASSERT_FALSE(served);
  // Exactly one call: the client does not try again with the same key after the refusal.
  EXPECT_EQ(authChecks.load(), 1);
}

// The channel asked for behind the sign-in request: the first openChannel of
// its type takes it, a second one of the same type is a channel of its own,
// and a refusal of the early one reaches the caller as any refusal does.
TEST_F(SshLoopback, ChannelAskedForBehindTheSignInRequest) {
  client.firstChannel = std::string(kType);
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  auto answered = answerOne(**served, Bytes{'e', 'r', 's', 't', 'e'});
  // Takes over the channel that was requested during sign-in and does not send a second request.
  // The server thread accepts it like any other, as the request waited in the connection until
  // then.
  auto first = (*dialed)->openChannel(kType);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->write(asBytes("hallo")));
  ASSERT_TRUE((*first)->closeWrite());
  auto reply = (*first)->readToEnd(1000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(asText(*reply), "erste");
  auto request = answered.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(asText(*request), "hallo");

  // The early channel is used up now, so this openChannel() has to send a request of its own. A
  // separate answer text shows that it is not the first channel again.
  auto second = answerOne(**served, Bytes{'z', 'w', 'e', 'i', 't', 'e'});
  auto next = (*dialed)->openChannel(kType);
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->closeWrite());
  reply = (*next)->readToEnd(1000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(asText(*reply), "zweite");
  ASSERT_TRUE(second.get());
  closeBoth(**dialed, **served);
}

TEST_F(SshLoopback, EarlyChannelRefusedOrSignInRefused) {
  client.firstChannel = "session";
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  // The refusal is sent long after dial() has returned, so it cannot be a result of the handshake.
  // It has to be kept and given to the openChannel() call that claims the early channel.
  auto serverSide = std::async(std::launch::async, [&]() -> SshResult<> {
    auto incoming = (*served)->nextChannelOpen();
    if (!incoming) return std::unexpected(incoming.error());
    return (*incoming)->reject(kAdministrativelyProhibited, "Nicht erlaubt");
  });
  auto refused = (*dialed)->openChannel("session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FaultKind::channelRejected);
  EXPECT_EQ(refused.error().reasonText, "Nicht erlaubt");
  ASSERT_TRUE(serverSide.get());
  closeBoth(**dialed, **served);

  // A refused key is reported as such, whatever followed the request.
  server.authCheck = [](std::string_view, const crypto::Ed25519Public&) { return false; };
  // The early channel is still set, so its request again follows the sign-in request. The server
  // now refuses the key, and that must win over whatever becomes of the channel.
  auto [again, servedAgain] = handshake();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FaultKind::authentication);
  EXPECT_FALSE(servedAgain);
}

TEST_F(SshLoopback, NoCommonCipherFailsTheHandshake) {
  client.algorithms.ciphers = {"aes128-ctr"};
  server.algorithms.ciphers = {"aes128-gcm@openssh.com"};
  auto [dialed, served] = handshake();
  ASSERT_FALSE(dialed);
  // Each side knows both lists after the KEXINIT messages and finds no match, so this is a
  // protocol fault and not a broken connection.
  EXPECT_EQ(dialed.error().kind, FaultKind::protocol);
  EXPECT_FALSE(served);
}

// A fake server: sends the given bytes, then holds the connection until the
// client goes away.
TEST_F(SshLoopback, MisbehavingServerEndsTheClientWithTheRightKind) {
  std::string version = "SSH-2.0-Fake\r\n";
  // The length field says 0xfffffff0 but only 60 bytes follow. The client has to refuse the length
  // itself; waiting for the rest would end in a deadline, which is a different kind.
  std::string huge = version + std::string("\xff\xff\xff\xf0", 4) + std::string(60, 'x');
  OfferedAlgorithms offer{{"curve25519-sha256"}, {"aes128-gcm@openssh.com"}, {"hmac-sha2-256"}};
  // This one carries the server's strict marker. With it, stray messages such as IGNORE are
  // forbidden during the first key exchange, both before and after the KEXINIT.
  std::string strictKexInit = plainPacket(buildKexInit(offer, true));
  // Without the marker the second KEXINIT has to be refused for what it is, and not because of the
  // strict rule.
  std::string looseKexInit = plainPacket(buildKexInit(offer, false));  // no server marker: not strict
  std::string ignore = plainPacket({msg::ignore, 0, 0, 0, 0});
  std::string data = plainPacket({msg::channelData, 0, 0, 0, 0, 0, 0, 0, 1, 'x'});
  std::string newKeys = plainPacket({msg::newKeys});
  // Three empty strings in place of host key, server key and signature. The message has to be
  // refused for coming too early, before its content matters.
  std::string ecdhReply = plainPacket({msg::kexEcdhReply, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string sent;
    FaultKind kind;
  } cases[] = {
      {"binary garbage", std::string(2000, '\x01'), FaultKind::protocol},
      {"old protocol", "SSH-1.5-Old\r\n", FaultKind::protocol},
      {"oversized packet length", huge, FaultKind::protocol},
      {"channel data before any keys", version + data, FaultKind::protocol},
      {"ignore ahead of a strict KEXINIT", version + ignore + strictKexInit, FaultKind::protocol},
      {"strict KEXINIT then ignore", version + strictKexInit + ignore, FaultKind::protocol},
      {"key exchange reply before KEXINIT", version + ecdhReply, FaultKind::protocol},
      {"second KEXINIT", version + looseKexInit + looseKexInit, FaultKind::protocol},
      {"NEWKEYS before the key exchange", version + strictKexInit + newKeys, FaultKind::protocol},
      {"silence", "", FaultKind::deadline},
      {"version then silence", version, FaultKind::deadline},
      {"hang-up after version", version, FaultKind::broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected kind also steers the fake server: for broken it returns right after sending,
    // which closes the socket.
    bool hangUp = c.kind == FaultKind::broken;
    auto fake = std::async(std::launch::async, [&] {
      auto socket = acceptSocket();
      socket.setDeadline(net::after(5s));
      if (!c.sent.empty()) (void)socket.writeAll(asBytes(c.sent));
      if (hangUp) return;
      std::uint8_t sink[4096];
      // Otherwise it reads on and throws away what comes until the client leaves. A hang-up from
      // this side would turn the deadline cases into broken ones.
      while (true) {
        auto got = socket.readSome(sink);
        if (!got || *got == 0) return;
      }
    });
    auto socket = dialSocket();
    // Much shorter than the 5 seconds of the fake server, so in the silent cases the client's own
    // deadline runs out first.
    socket.setDeadline(net::after(700ms));
    auto dialed = dial(std::move(socket), client);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().kind, c.kind) << dialed.error().message;
    fake.get();
  }
}

TEST_F(SshLoopback, ServerRefusesAClientThatDoesNotSpeakSsh) {
  auto served = std::async(std::launch::async, [this] { return serve(acceptSocket(), server); });
  // The socket stays open until the end of the test, so serve() has to give up because of what it
  // read and not because the client left.
  auto socket = dialSocket();
  ASSERT_TRUE(socket.writeAll(asBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto result = served.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FaultKind::protocol);
}

// Forwards both directions and flips one bit of the server's stream once the
// handshake is long over, where only the MAC or tag can notice it.
TEST_F(SshLoopback, TamperedPacketIsRefusedByItsMac) {
  for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    client.algorithms.ciphers = {cipher};
    auto at = net::Endpoint::parse("127.0.0.1", 0);
    auto proxyListening = net::Listener::listen(*at);
    ASSERT_TRUE(proxyListening);
    // The client dials this port and the proxy dials the real listener, so both ends run a normal
    // handshake with each other through it.
    net::Endpoint proxyEndpoint = *proxyListening->localEndpoint();
    std::atomic<bool> stop{false};
    auto proxy = std::async(std::launch::async, [&] {
      auto inner = proxyListening->accept(net::after(5s));
      if (!inner) return;
      auto outer = net::Socket::connect(endpoint, net::after(5s));
      if (!outer) return;
      inner->setDeadline(net::after(10s));
      outer->setDeadline(net::after(10s));
      auto pump = [&stop](net::Socket& from, net::Socket& to, std::size_t flipAt) {
        std::uint8_t buffer[8192];
        std::size_t passed = 0;
        while (!stop) {
          auto got = from.readSome(buffer);
          if (!got || *got == 0) break;
          // flipAt counts from the start of the stream, and the condition finds the read that
          // contains it. With full reads of 8192 bytes, 18 of them pass 147,456 bytes, and the bit
          // flips at index 150,000 - 147,456 = 2544 of the next buffer.
          if (passed <= flipAt && flipAt < passed + *got) buffer[flipAt - passed] ^= 0x10;
          passed += *got;
          if (!to.writeAll(ByteView(buffer, *got))) break;
        }
        to.closeWrite();
      };
      // SIZE_MAX is an offset the stream does not reach, so the client's bytes pass unchanged.
      std::thread up([&] { pump(*inner, *outer, SIZE_MAX); });
      // The answer is 400,000 bytes long and the handshake far shorter than 150,000, so the
      // flipped bit falls into the channel data.
      pump(*outer, *inner, 150'000);
      // The flag is only looked at between reads. Breaking off both sockets also wakes a thread
      // that is waiting in one, without which the join could last until the deadline.
      stop = true;
      inner->breakOff();
      outer->breakOff();
      up.join();
    });

    auto served = std::async(std::launch::async, [this] { return serve(acceptSocket(), server); });
    auto socket = net::Socket::connect(proxyEndpoint, net::after(5s));
    ASSERT_TRUE(socket);
    socket->setDeadline(net::after(10s));
    auto dialed = dial(std::move(*socket), client);
    auto serverConnection = served.get();
    ASSERT_TRUE(dialed && serverConnection);
    auto answered = answerOne(**serverConnection, pattern(400'000, 8));
    auto channel = (*dialed)->openChannel(kType);
    ASSERT_TRUE(channel);
    ASSERT_TRUE((*channel)->closeWrite());
    // The limit lies well above the answer, so the fault that follows cannot come from the size.
    auto reply = (*channel)->readToEnd(1'000'000);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FaultKind::protocol);
    (*dialed)->close();
    (void)answered.get();
    (*serverConnection)->close();
    proxy.get();
    client.algorithms = {};
  }
}

TEST_F(SshLoopback, BreakOffEndsABlockedReadAtOnce) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  auto accepted = std::async(std::launch::async, [&] {
    auto incoming = (*served)->nextChannelOpen();
    return incoming ? (*incoming)->accept() : std::unexpected(incoming.error());
  });
  auto channel = (*dialed)->openChannel(kType);
  ASSERT_TRUE(channel);
  auto serverChannel = accepted.get();
  ASSERT_TRUE(serverChannel);

  std::thread breaker([&] {
    // Gives the read below time to start and block. If the break came first, the read would still
    // fail, but the waking of a blocked read would go untested.
    std::this_thread::sleep_for(200ms);
    (*dialed)->breakOff();
  });
  std::uint8_t buffer[16];
  auto started = net::Clock::now();
  // The server accepted the channel but writes nothing to it, so only the break can end this read
  // early.
  auto got = (*channel)->read(buffer);
  breaker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FaultKind::broken);
  // Half the deadline is 15 seconds, far more than the 200 ms pause and still clearly before the
  // deadline could have ended the read itself.
  EXPECT_LT(net::Clock::now() - started, kTestDeadline / 2);
  // Everything after the break fails the same way, without waiting.
  EXPECT_FALSE((*channel)->write(asBytes("x")));
  EXPECT_FALSE((*dialed)->openChannel(kType));
}

TEST_F(SshLoopback, BreakerEndsAHandshakeInProgress) {
  // The accepted socket is kept in the future and stays open without sending a byte, so the client
  // waits for a version line that does not come.
  auto silent = std::async(std::launch::async, [this] { return acceptSocket(); });
  auto breaker = std::make_shared<Breaker>();
  client.breaker = breaker;
  std::thread breaking([&] {
    std::this_thread::sleep_for(200ms);
    // The breaker is shared with the configuration and works before any Connection exists that
    // could be broken off directly.
    breaker->breakOff();
  });
  auto dialed = dial(dialSocket(), client);
  breaking.join();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, FaultKind::broken);
  silent.get();
  // A switch that is broken already fails the next connection at once.
  auto again = std::async(std::launch::async, [this] { return acceptSocket(); });
  // The configuration still holds the broken switch. A breaker is therefore good for one break,
  // and a later connection needs a new one.
  auto refused = dial(dialSocket(), client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FaultKind::broken);
  again.get();
}

TEST_F(SshLoopback, PeerHangingUpMidStreamIsNotAnEnd) {
  auto [dialed, served] = handshake();
  ASSERT_TRUE(dialed && served);
  auto serverSide = std::async(std::launch::async, [&] {
    auto incoming = (*served)->nextChannelOpen();
    if (!incoming) return;
    auto channel = (*incoming)->accept();
    if (!channel) return;
    (void)(*channel)->write(pattern(10'000, 9));
    (*served)->breakOff();  // no EOF, no CLOSE: the document is cut short
  });
  auto channel = (*dialed)->openChannel(kType);
  ASSERT_TRUE(channel);
  // Waits until the server has broken off, so the client reads from a connection that is already
  // gone, possibly with some of the 10,000 bytes received.
  serverSide.get();
  auto reply = (*channel)->readToEnd(1'000'000);
  ASSERT_FALSE(reply);
  // Data without an EOF message must not be returned as a complete document, even if everything
  // that was sent did arrive.
  EXPECT_EQ(reply.error().kind, FaultKind::broken);
}

// A logged-in peer that stops reading (a relay drops all we send it from then
// on), so that our key re-exchange stays unanswered: replies we owe it while
// the exchange runs are bounded, and the exchange has a time limit of its own
// that ends the connection although it has no deadline.
TEST_F(SshLoopback, UnansweredKeyExchangeBoundsWhatWeOweAndHowLongWeWait) {
  // The first run floods the server with requests and has to hit the bound on replies owed. The
  // second sends nothing, so only the time limit of the exchange can end it.
  for (bool flood : {true, false}) {
    SCOPED_TRACE(flood ? "requests that want a reply" : "silence");
    auto at = net::Endpoint::parse("127.0.0.1", 0);
    auto relayListening = net::Listener::listen(*at);
    ASSERT_TRUE(relayListening);
    net::Endpoint relayEndpoint = *relayListening->localEndpoint();
    std::atomic<bool> deaf{false};
    auto relay = std::async(std::launch::async, [&] {
      auto inner = relayListening->accept(net::after(5s));
      if (!inner) return;
      auto outer = net::Socket::connect(endpoint, net::after(5s));
      if (!outer) return;
      inner->setDeadline(net::after(60s));
      outer->setDeadline(net::after(60s));
      auto pump = [&deaf](net::Socket& from, net::Socket& to, bool toClient) {
        std::uint8_t buffer[8192];
        for (;;) {
          auto got = from.readSome(buffer);
          if (!got || *got == 0) break;
          // The relay goes on reading when it is deaf and throws the data away. The server's sends
          // therefore do not block, and the missing answer is the one thing that goes wrong.
          if (toClient && deaf) continue;
          if (!to.writeAll(ByteView(buffer, *got))) break;
        }
        // The socket written to here is the one the other pump reads from, so when one direction
        // ends the other ends too and the join returns.
        to.breakOff();
      };
      std::thread up([&] { pump(*inner, *outer, false); });
      pump(*outer, *inner, true);
      up.join();
    });

    auto breaker = std::make_shared<Breaker>();
    server.breaker = breaker;
    // They fix the order of the two threads: sign-in, relay deaf, re-exchange started, flood. If
    // the server began earlier, its KEXINIT could still reach the client.
    std::promise<void> deafened, rekeying;
    auto served = std::async(std::launch::async, [&]() -> SshResult<> {
      auto connection = serve(acceptSocket(), server);
      if (!connection) return std::unexpected(connection.error());
      (*connection)->setDeadline(net::kNoDeadline);
      // The wait has a limit, so this thread goes on even if the test stops before the relay is
      // made deaf.
      deafened.get_future().wait_for(30s);
      auto started = (*connection)->rekey();
      rekeying.set_value();
      if (!started) return started;
      // Waiting for a channel makes the server take in what arrives. The client opens none, so
      // this call is expected to end with a fault.
      auto incoming = (*connection)->nextChannelOpen();
      if (!incoming) return std::unexpected(incoming.error());
      return {};
    });

    auto socket = net::Socket::connect(relayEndpoint, net::after(5s));
    ASSERT_TRUE(socket);
    // Longer than the 25 seconds the test waits for the server, and the relay's 60 seconds are
    // longer still, so neither cuts the connection first.
    socket->setDeadline(net::after(40s));
    TransportSettings settings;
    settings.pinnedHostKey = hostKey.publicKey();
    // A bare Transport lets the test choose what is sent and when, without a Connection that would
    // handle the incoming messages by itself.
    Transport hostile(std::move(*socket), settings);
    ASSERT_TRUE(hostile.handshake());
    ASSERT_TRUE(signInToServer(hostile, userauthPrefix("orlix-direct", clientKey), clientKey));
    deaf = true;
    deafened.set_value();
    rekeying.get_future().wait();
    if (flood) {
      Bytes request;
      // The last field asks for a reply, so each of these requests adds to what the server owes
      // while its re-exchange holds replies back.
      Writer(request).byte(msg::globalRequest).string("keepalive@example.org").boolean(true);
      // Up to 400 times 500, so 200,000 requests. A failed flush means that the server has already
      // closed the connection, and the flood can stop.
      for (int batch = 0; batch < 400; ++batch) {
        for (int i = 0; i < 500; ++i) hostile.send(request);
        if (!hostile.flush()) break;
      }
    }
    // Without the bounds the server would still wait; the guard then breaks it.
    auto outcome = served.wait_for(25s);
    breaker->breakOff();
    auto result = served.get();
    ASSERT_FALSE(result);
    // If the guard had to break the connection, the kind would be neither of these two, so the
    // check also shows that the server ended it by itself.
    EXPECT_EQ(result.error().kind, flood ? FaultKind::protocol : FaultKind::deadline);
    hostile.breakOff();
    hostile.close(false);
    relay.get();
    (void)outcome;
    server.breaker = nullptr;
  }
}

}  // namespace
}  // namespace quorvel::ssh
