// libFuzzer target for the SSH engine's state machines: transport (version
// exchange, key exchange, re-exchange, strict kex), user authentication and
// the connection layer, each in both roles, driven by a scripted peer over a
// socket pair. The engine under test runs on a thread of its own, as a
// receiver or a sender of the direct route would use it.
//
// The first byte picks the mode:
//   mode % 4 == 0  the input is the raw byte stream of a client towards serve()
//   mode % 4 == 1  the input is the raw byte stream of a server towards dial()
//   mode % 4 == 2  a real client (our own transport) does the key exchange with
//                  serve(), then plays the input as a script of messages
//   mode % 4 == 3  a real server does the key exchange with dial(), then plays
//                  the script
// In the scripted modes, (mode / 4) % 6 restricts the peer to one cipher and
// MAC, so every suite is fuzzed after its key exchange. A script is a row of
// records: one op byte, a 16-bit big-endian length and that many bytes; the
// op (op % 6) sends the bytes as one message (0), authenticates properly with
// the bytes as user name when not empty (1), opens or confirms channel 0 (2),
// sends the bytes as data on channel 0 (3), sends EOF on channel 0 and, with
// bytes, CLOSE too (4), or starts a key re-exchange (5).
//
// Properties beyond "no crash": the engine under test ends by itself once the
// peer has stopped sending, within a few seconds, in every mode.
#include <gcrypt.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "crypto/gcrypt.hpp"
#include "net/socket.hpp"
#include "platform/sockets.hpp"
#include "ssh/messages.hpp"
#include "ssh/ssh.hpp"
#include "ssh/transport.hpp"
#include "ssh/wire.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;
using namespace quorvel::fuzz;
using namespace quorvel::ssh;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUser = "orlix-direct";
constexpr std::string_view kChannelType = "quorvel-direct-v1";
constexpr std::uint32_t kWindow = 2 * 1024 * 1024;
constexpr std::uint32_t kMaxPacket = 32 * 1024;
constexpr std::size_t kMaxDocument = 1 << 20;
constexpr int kMaxChannels = 4;
// The engine's own deadline is far; the peer's bound on a whole run is the
// property: the engine must end once the peer has stopped sending.
constexpr auto kEngineDeadline = 60s;
constexpr auto kPeerDeadline = 8s;
constexpr auto kAnswerWait = 50ms;
// All the waits of one input together: a script that keeps asking for
// answers the engine does not owe goes on without waiting once this is
// spent, so that such inputs cost a few waits, not one per record.
constexpr auto kWaitBudget = 60ms;

struct Suite {
  const char* cipher;
  const char* mac;
};

constexpr Suite kSuites[] = {
    {"aes128-gcm@openssh.com", "hmac-sha2-256-etm@openssh.com"},
    {"chacha20-poly1305@openssh.com", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-gcm@openssh.com", "hmac-sha2-256"},
    {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
};

crypto::Ed25519Key keyFrom(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  auto key = crypto::Ed25519Key::fromSeed(seed);
  trapUnless(key.has_value());
  return *key;
}

const crypto::Ed25519Key& hostKey() {
  static const crypto::Ed25519Key key = keyFrom(0x11);
  return key;
}

const crypto::Ed25519Key& clientKey() {
  static const crypto::Ed25519Key key = keyFrom(0x22);
  return key;
}

// Two connected non-blocking stream sockets.
std::pair<net::Socket, net::Socket> socketPair() {
  int fds[2];
  trapUnless(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  trapUnless(platform::setNonBlocking(fds[0]) && platform::setNonBlocking(fds[1]));
  net::Socket a(fds[0]), b(fds[1]);
  a.setDeadline(net::after(kEngineDeadline));
  b.setDeadline(net::after(kEngineDeadline));
  return {std::move(a), std::move(b)};
}

// The engine as the direct receiver uses it: accepts its channel type, reads
// the document to its end, answers and closes; refuses every other type.
void runServer(net::Socket socket) {
  ServerConfig config;
  config.hostKey = &hostKey();
  config.authCheck = [](std::string_view user, const crypto::Ed25519Public& key) {
    return user == kUser && key == clientKey().publicKey();
  };
  auto connection = serve(std::move(socket), config);
  if (!connection) return;
  for (int i = 0; i < kMaxChannels; ++i) {
    auto incoming = (*connection)->nextChannelOpen();
    if (!incoming) break;
    if ((*incoming)->type() != kChannelType) {
      if (!(*incoming)->reject(kAdministrativelyProhibited, "Nicht erlaubt")) break;
      continue;
    }
    auto channel = (*incoming)->accept();
    if (!channel) break;
    // Read in pieces up to the end, as the receiver reads a document.
    Bytes document;
    bool ended = false;
    while (document.size() < kMaxDocument) {
      std::uint8_t piece[16 * 1024];
      auto got = (*channel)->read(piece);
      if (!got) break;
      if (*got == 0) {
        ended = true;
        break;
      }
      document.insert(document.end(), piece, piece + *got);
    }
    if (ended) {
      Bytes answer(document.begin(), document.begin() + std::min<std::size_t>(document.size(), 4096));
      if ((*channel)->write(answer)) (void)(*channel)->closeWrite();
    }
    (*channel)->close();
  }
  (*connection)->close();
}

// The engine as the direct sender uses it.
void runClient(net::Socket socket) {
  ClientConfig config;
  config.user = std::string(kUser);
  config.key = &clientKey();
  config.pinnedHostKey = hostKey().publicKey();
  auto connection = dial(std::move(socket), config);
  if (!connection) return;
  auto channel = (*connection)->openChannel(kChannelType);
  if (channel) {
    const std::string_view document = R"({"id":"00000000000000000000000000000000"})";
    if ((*channel)->write(asBytes(document)) && (*channel)->closeWrite()) {
      (void)(*channel)->readToEnd(kMaxDocument);
      (void)(*channel)->request("keepalive@openssh.com", {}, true);
    }
    (*channel)->close();
  }
  (*connection)->close();
}

// Raw modes: sends the bytes, half-closes and reads until the engine hangs up.
void playRaw(net::Socket& socket, ByteView bytes) {
  const auto deadline = net::after(kPeerDeadline);
  std::size_t sent = 0;
  bool halfClosed = false;
  std::uint8_t sink[16384];
  for (;;) {
    trapUnless(net::Clock::now() < deadline);
    if (sent == bytes.size() && !halfClosed) {
      socket.closeWrite();
      halfClosed = true;
    }
    if (!halfClosed) {
      auto done = platform::sendSome(socket.handle(), bytes.data() + sent, bytes.size() - sent);
      if (done.status == platform::IoStatus::done) sent += done.count;
      if (done.status == platform::IoStatus::closed || done.status == platform::IoStatus::failed) sent = bytes.size();
    }
    auto got = platform::receiveSome(socket.handle(), sink, sizeof sink);
    if (got.status == platform::IoStatus::closed || got.status == platform::IoStatus::failed) return;
    if (got.status == platform::IoStatus::wouldBlock) (void)platform::waitReady(socket.handle(), platform::Wait::read, 10);
  }
}

// Takes every message of the engine under test and counts its type.
class Counter : public MessageSink {
 public:
  SshResult<> onMessage(ByteView payload, std::uint32_t) override {
    ++seen_[payload[0]];
    return {};
  }
  std::uint32_t seen(std::uint8_t type) const { return seen_[type]; }

 private:
  std::array<std::uint32_t, 256> seen_{};
};

// What is left of an input's waiting time (kWaitBudget).
struct WaitBudget {
  net::Clock::duration left = kWaitBudget;

  // The deadline of the next wait: kAnswerWait at most, none once spent.
  net::Deadline next(net::Deadline overall) const {
    return std::min(overall, net::after(std::min<net::Clock::duration>(kAnswerWait, left)));
  }
  void spend(net::Clock::time_point since) {
    left -= std::min(left, net::Clock::now() - since);
  }
};

// Waits until the engine has answered, as a proper peer waits for an answer
// before it goes on. The wait is short: a script that asks for an answer
// that the engine does not owe it goes on after it. False when the
// connection has ended.
template <class Answered>
bool await(Transport& peer, net::Deadline overall, WaitBudget& budget, Answered&& answered) {
  const auto began = net::Clock::now();
  peer.setDeadline(budget.next(overall));
  auto waited = peer.waitFor(answered);
  peer.setDeadline(overall);
  budget.spend(began);
  return waited || (waited.error().kind == FaultKind::deadline && net::Clock::now() < overall);
}

Bytes channelOpen(std::string_view type) {
  Bytes out;
  Writer(out).byte(msg::channelOpen).string(type).uint32(0).uint32(kWindow).uint32(kMaxPacket);
  return out;
}

Bytes channelConfirmation() {
  Bytes out;
  Writer(out).byte(msg::channelOpenConfirmation).uint32(0).uint32(0).uint32(kWindow).uint32(kMaxPacket);
  return out;
}

// The signed publickey request that a proper client sends.
void authenticate(Transport& peer, std::string_view user) {
  Bytes service;
  Writer(service).byte(msg::serviceRequest).string("ssh-userauth");
  peer.send(service);
  Bytes request;
  Writer(request).byte(msg::userauthRequest).string(user).string("ssh-connection").string("publickey")
      .boolean(true).string(kEd25519).string(ed25519KeyBlob(clientKey().publicKey()));
  Bytes signedData;
  Writer(signedData).string(peer.sessionId()).raw(request);
  auto signature = clientKey().sign(signedData);
  trapUnless(signature.has_value());
  Writer(request).string(ed25519SignatureBlob(*signature));
  peer.send(request);
}

// Scripted modes: a real peer does the key exchange, then plays the records,
// waiting for the engine's answer where a proper peer would.
void playScript(net::Socket socket, bool peerIsClient, const Suite& suite, ByteView script) {
  const platform::SocketHandle handle = socket.handle();
  TransportSettings settings;
  settings.role = peerIsClient ? Role::client : Role::server;
  settings.algorithms.ciphers = {suite.cipher};
  settings.algorithms.macs = {suite.mac};
  settings.hostKey = &hostKey();
  settings.pinnedHostKey = hostKey().publicKey();
  Transport peer(std::move(socket), std::move(settings));
  const net::Deadline overall = net::after(kPeerDeadline);
  peer.setDeadline(overall);
  Counter counter;
  auto shaken = peer.handshake();
  trapUnless(shaken || shaken.error().kind != FaultKind::deadline);
  if (!shaken) return;
  peer.setSink(&counter);

  Reader records(script);
  WaitBudget budget;
  std::uint32_t confirmed = 0;
  while (records.left() >= 3) {
    const std::uint8_t op = records.byte();
    const std::size_t length = std::uint32_t(records.byte()) << 8 | records.byte();
    ByteView bytes = records.fixed(std::min(length, records.left()));
    Bytes message;
    bool going = true;
    switch (op % 6) {
      case 0:
        if (!bytes.empty()) peer.send(bytes);
        break;
      case 1:
        if (peerIsClient) {
          authenticate(peer, bytes.empty() ? kUser : asText(bytes));
          const std::uint32_t answers = counter.seen(msg::userauthSuccess) + counter.seen(msg::userauthFailure);
          going = await(peer, overall, budget, [&] {
            return counter.seen(msg::userauthSuccess) + counter.seen(msg::userauthFailure) > answers;
          });
        } else {
          Writer(message).byte(msg::serviceAccept).string("ssh-userauth");
          peer.send(message);
          const std::uint8_t success[] = {msg::userauthSuccess};
          peer.send(success);
        }
        break;
      case 2:
        if (peerIsClient) {
          peer.send(channelOpen(bytes.empty() ? kChannelType : asText(bytes)));
          const std::uint32_t answers = counter.seen(msg::channelOpenConfirmation) + counter.seen(msg::channelOpenFailure);
          going = await(peer, overall, budget, [&] {
            return counter.seen(msg::channelOpenConfirmation) + counter.seen(msg::channelOpenFailure) > answers;
          });
        } else {
          going = await(peer, overall, budget, [&] { return counter.seen(msg::channelOpen) > confirmed; });
          ++confirmed;
          peer.send(channelConfirmation());
        }
        break;
      case 3:
        // A server answers once the client's document has ended.
        if (!peerIsClient)
          going = await(peer, overall, budget, [&] { return counter.seen(msg::channelEof) + counter.seen(msg::channelClose) > 0; });
        Writer(message).byte(msg::channelData).uint32(0).string(bytes);
        peer.send(message);
        break;
      case 4:
        Writer(message).byte(msg::channelEof).uint32(0);
        peer.send(message);
        if (!bytes.empty()) {
          message.clear();
          Writer(message).byte(msg::channelClose).uint32(0);
          peer.send(message);
        }
        break;
      case 5:
        peer.startRekey();
        break;
    }
    if (!going) return;
    auto flushed = peer.flush();
    if (!flushed) {
      trapUnless(flushed.error().kind != FaultKind::deadline);
      return;
    }
  }
  // Messages held back by a key exchange of ours go out once it is done.
  peer.setDeadline(budget.next(overall));
  auto settled = peer.waitFor([&] { return peer.readyForData(); });
  peer.setDeadline(overall);
  if (!settled && settled.error().kind != FaultKind::deadline) return;
  if (auto flushed = peer.flush(); !flushed) {
    trapUnless(flushed.error().kind != FaultKind::deadline);
    return;
  }
  // Half-closes and takes what the engine still sends until it hangs up.
  platform::shutdownSend(handle);
  auto ended = peer.waitFor([] { return false; });
  trapUnless(!ended && ended.error().kind != FaultKind::deadline);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startLibgcrypt();
  trapUnless(crypto::init().has_value());
  (void)hostKey();
  (void)clientKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);
  auto [engineSide, peerSide] = socketPair();
  const bool engineIsServer = mode % 2 == 0;
  std::thread engine([socket = std::move(engineSide), engineIsServer]() mutable {
    if (engineIsServer) runServer(std::move(socket));
    else runClient(std::move(socket));
  });
  if (mode % 4 < 2) {
    playRaw(peerSide, rest);
  } else {
    constexpr std::size_t suites = sizeof kSuites / sizeof kSuites[0];
    playScript(std::move(peerSide), engineIsServer, kSuites[(mode / 4) % suites], rest);
  }
  engine.join();
  return 0;
}
