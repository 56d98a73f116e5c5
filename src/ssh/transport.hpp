#pragma once
// One SSH transport over a deadline socket (RFC 4253): identification lines,
// binary packets, key exchange and re-exchange, strict kex. Single-threaded
// and caller-driven: whoever waits on the connection drives its I/O, and
// while a write waits for the socket the transport keeps reading, so two
// peers that both write never block each other.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "net/socket.hpp"
#include "ssh/byte_queue.hpp"
#include "ssh/kex.hpp"
#include "ssh/packet.hpp"
#include "ssh/ssh.hpp"

namespace quorvel::ssh {

enum class Role { client, server };

struct TransportSettings {
  Role role = Role::client;
  Algorithms algorithms;
  const crypto::Ed25519Key* hostKey = nullptr;  // server role
  crypto::Ed25519Public pinnedHostKey{};        // client role
  std::shared_ptr<Breaker> breaker;
  // Client role: called once with the session identifier, on a second
  // thread while the server's signature is checked, so that work that needs
  // the identifier (the signature of the sign-in request) runs meanwhile.
  // Its result must not leave the process unless the handshake succeeds.
  std::function<void(ByteView sessionId)> whileHostKeyChecked;
};

// Takes every message above the transport layer once the connection runs.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual SshResult<> onMessage(ByteView payload, std::uint32_t sequence) = 0;
};

class Transport {
 public:
  // The largest channel data one packet carries.
  static constexpr std::size_t kMaxDataChunk = 32 * 1024;

  Transport(net::Socket socket, TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Version exchange and the first key exchange.
  SshResult<> handshake();
  ByteView sessionId() const { return sessionId_; }
  Role role() const { return settings_.role; }

  // Before a sink is set: the next message above the transport layer.
  SshResult<Bytes> readMessage();
  void setSink(MessageSink* sink) { sink_ = sink; }

  // Queues one message. During a key exchange messages above the transport
  // layer wait until the new keys are in use.
  void send(ByteView payload);
  // True when channel data may be queued now.
  bool readyForData() const;
  void sendChannelData(std::uint32_t recipient, ByteView data);

  // Drives I/O until ready() holds or the connection fails.
  template <class Ready>
  SshResult<> waitFor(Ready&& ready) {
    for (;;) {
      if (ready()) return {};
      if (auto handled = processInput(); !handled) return handled;
      if (ready()) return {};
      if (auto moved = step(); !moved) return moved;
    }
  }
  SshResult<> flush() {
    return waitFor([this] { return out_.empty(); });
  }

  void startRekey();
  std::uint32_t keyExchanges() const { return keyExchanges_; }
  NegotiatedAlgorithms algorithms() const { return negotiated_; }

  // Ends the connection for a fault of ours or the peer's: sends DISCONNECT
  // where possible and returns the fault for the caller to pass on.
  std::unexpected<SshFault> fail(SshFault fault, std::uint32_t reason);
  bool dead() const { return dead_.has_value(); }

  void setDeadline(net::Deadline deadline) { socket_.setDeadline(deadline); }
  // Ends the connection (FaultKind::deadline) once the peer has sent nothing
  // for this long while we wait on it; zero switches it off.
  void setIdleLimit(net::Clock::duration limit);
  void breakOff();  // any thread
  // Waits a little for the peer to hang up, unless told not to.
  void close(bool waitForPeer = true);

 private:
  struct KexRound;

  SshResult<> exchangeVersions();
  SshResult<> processInput();
  SshResult<> step();
  SshResult<> sendPending();
  SshResult<> receiveAvailable();
  SshResult<> handlePacket(ByteView payload);
  SshResult<> onKexInit(ByteView payload);
  SshResult<> onEcdhInit(ByteView payload);
  SshResult<> onEcdhReply(ByteView payload);
  SshResult<> onNewKeys();
  SshResult<> sendNewKeys();
  void finishKex();
  void beginKex();
  bool makeEphemeral();
  void maybeRekey();
  void queuePacket(ByteView payload);
  std::uint8_t* beginPacket(std::size_t payloadSize);
  void endPacket(std::size_t payloadSize);
  bool kexBlocksOutput() const;
  // What we owe the peer: the queued packets and the replies that wait for
  // the end of a key exchange.
  std::size_t owed() const { return out_.size() + deferredBytes_; }
  std::unexpected<SshFault> broken();
  std::unexpected<SshFault> peerDisconnected(ByteView payload);
  void detachBreaker();

  net::Socket socket_;
  std::mutex socketMutex_;  // between close() and breakOff() from another thread
  TransportSettings settings_;
  OfferedAlgorithms offer_;
  std::string ourVersion_, peerVersion_;
  bool versionsDone_ = false;

  ByteQueue in_, out_;
  PacketSealer sealer_;
  PacketOpener opener_;
  std::uint32_t sendSequence_ = 0, receiveSequence_ = 0;
  std::uint64_t packetsReceived_ = 0;
  std::uint64_t bytesSinceKex_ = 0, packetsSinceKex_ = 0;

  std::unique_ptr<KexRound> kex_;
  bool initialKexDone_ = false;
  bool strictKex_ = false;
  bool rekeyWanted_ = false;
  std::uint32_t keyExchanges_ = 0;
  Bytes sessionId_;
  NegotiatedAlgorithms negotiated_;
  std::vector<Bytes> deferred_;
  std::size_t deferredBytes_ = 0;
  net::Clock::duration idleLimit_{};
  net::Deadline lastInput_{};

  MessageSink* sink_ = nullptr;
  std::optional<Bytes> upper_;
  std::uint32_t upperSequence_ = 0;
  std::optional<SshFault> dead_;
  bool closed_ = false;
};

}  // namespace quorvel::ssh
