#include "ssh/transport.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "crypto/gcrypt.hpp"
#include "ssh/faults.hpp"
#include "ssh/poll.hpp"
#include "ssh/version.hpp"
#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

// Big reads keep the system calls few; one more whole packet fits behind them.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kInputCapacity = kReadChunk + kMaxWirePacket;
// Channel data waits for the socket once this much is queued.
constexpr std::size_t kOutputHighWater = 256 * 1024;
// Above this the transport stops reading until the peer takes what we owe it,
// so a peer that floods requests but never reads cannot grow our memory.
constexpr std::size_t kOutputLimit = 1024 * 1024;
// What the peer may take to complete a key exchange once one has begun: our
// replies wait meanwhile, and a peer that never answers would otherwise hold
// them until the connection's own deadline.
constexpr auto kKexAnswerTime = std::chrono::seconds(20);
// What one held-back reply costs beyond its bytes (its own allocation), so
// that a flood of tiny replies is counted at what it takes.
constexpr std::size_t kDeferredOverhead = 64;
// Re-exchange keys after this much traffic, both directions together (RFC 4253 9).
constexpr std::uint64_t kRekeyBytes = std::uint64_t(1) << 30;
constexpr std::uint64_t kRekeyPackets = std::uint64_t(1) << 31;
// How long close() waits for the peer to take our last packets and hang up.
constexpr auto kCloseLinger = std::chrono::seconds(2);

// Of the peer's DISCONNECT text only this much is kept, for tests and traces.
constexpr std::size_t kMaxDisconnectText = 256;

// What the peer's reason for hanging up tells (RFC 4253 11.1): it refused
// our sign-in, it refused something we spoke, or it simply ended.
FaultKind disconnectKind(std::uint32_t reason) {
  switch (reason) {
    case disconnectReason::hostNotAllowed:
    case disconnectReason::illegalUserName:
    case disconnectReason::noMoreAuthMethods:
    case disconnectReason::authCancelledByUser:
      return FaultKind::authentication;
    case disconnectReason::hostKeyNotVerifiable:
    case disconnectReason::byApplication:
    case disconnectReason::connectionLost:
    case disconnectReason::tooManyConnections:
      return FaultKind::broken;
    default:
      return FaultKind::protocol;
  }
}

bool isKexMessage(std::uint8_t type) {
  return (type >= 1 && type <= 4) || (type >= 20 && type <= 49);  // RFC 4253 7.1, without service messages
}

OfferedAlgorithms offerFrom(const Algorithms& algorithms) {
  OfferedAlgorithms offer;
  for (const auto& name : algorithms.kex)
    if (isSupportedKex(name)) offer.kex.push_back(name);
  for (const auto& name : algorithms.ciphers)
    if (findCipher(name)) offer.ciphers.push_back(name);
  for (const auto& name : algorithms.macs)
    if (findMac(name)) offer.macs.push_back(name);
  return offer;
}

}  // namespace

// One key exchange, from our KEXINIT to the peer's NEWKEYS. Its steps, in
// this order (each handler takes its message only in its own step):
//   initSent     our KEXINIT is out, the peer's awaited
//   dropGuess    the peer's KEXINIT said a guessed first exchange packet
//                follows and the guess was wrong: that packet is dropped
//   initReceived both KEXINITs known; the client has sent its ECDH_INIT and
//                awaits the reply, the server awaits the client's ECDH_INIT
//   newKeysSent  keys derived and our NEWKEYS out: our output flows again
//                under the new keys; the peer's NEWKEYS ends the round
// Our key pair is made once, in whichever step first finds time for it.
enum class KexStep { initSent, dropGuess, initReceived, newKeysSent };

struct Transport::KexRound {
  struct KeyPair {
    crypto::X25519Key secret{}, ourPublic{};
    ~KeyPair() { wipe(secret.data(), secret.size()); }
  };

  net::Deadline began = net::Clock::now();
  KexStep step = KexStep::initSent;
  Bytes ourInit, peerInit;
  Negotiated negotiated;
  std::optional<KeyPair> ephemeral;
  DirectionKeys sendKeys, receiveKeys;
};

Transport::Transport(net::Socket socket, TransportSettings settings)
    : socket_(std::move(socket)),
      settings_(std::move(settings)),
      offer_(offerFrom(settings_.algorithms)),
      ourVersion_(kOurVersion),
      in_(kInputCapacity),
      out_(kOutputHighWater + kMaxWirePacket) {
  if (settings_.breaker) {
    std::lock_guard lock(settings_.breaker->mutex_);
    settings_.breaker->transport_ = this;
    if (settings_.breaker->broken_) socket_.breakOff();
  }
}

Transport::~Transport() { close(); }

void Transport::detachBreaker() {
  if (!settings_.breaker) return;
  std::lock_guard lock(settings_.breaker->mutex_);
  settings_.breaker->transport_ = nullptr;
}

void Breaker::breakOff() {
  std::lock_guard lock(mutex_);
  broken_ = true;
  if (transport_) transport_->breakOff();
}

bool Breaker::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

SshResult<> Transport::handshake() {
  if (!crypto::init()) return fail(faultOf(FaultKind::protocol), disconnectReason::keyExchangeFailed);
  if (auto versions = exchangeVersions(); !versions) return versions;
  return waitFor([this] { return initialKexDone_; });
}

SshResult<> Transport::exchangeVersions() {
  std::string line = ourVersion_ + "\r\n";
  std::memcpy(out_.reserve(line.size(), true), line.data(), line.size());
  out_.commit(line.size());
  // Our KEXINIT goes out right behind the version line; it saves a round trip.
  beginKex();
  std::size_t otherLines = 0;
  for (;;) {
    VersionScan scan = scanVersionLine(in_.span(), settings_.role == Role::client);
    if (scan.status == VersionScan::version) {
      peerVersion_ = scan.text;
      in_.consume(scan.consumed);
      versionsDone_ = true;
      return {};
    }
    if (scan.status == VersionScan::invalid || (scan.status == VersionScan::otherLine && ++otherLines > kMaxOtherLines))
      return fail(faultOf(FaultKind::protocol), disconnectReason::protocolError);
    if (scan.status == VersionScan::otherLine) {
      in_.consume(scan.consumed);
      continue;
    }
    if (auto moved = step(); !moved) return moved;
  }
}

SshResult<Bytes> Transport::readMessage() {
  if (auto got = waitFor([this] { return upper_.has_value(); }); !got) return std::unexpected(got.error());
  Bytes message = std::move(*upper_);
  upper_.reset();
  return message;
}

void Transport::send(ByteView payload) {
  if (dead_ || closed_ || payload.empty()) return;
  if (kexBlocksOutput() && !isKexMessage(payload[0])) {
    deferred_.emplace_back(payload.begin(), payload.end());
    deferredBytes_ += payload.size() + kDeferredOverhead;
    return;
  }
  queuePacket(payload);
  maybeRekey();
}

bool Transport::readyForData() const { return !dead_ && !kexBlocksOutput() && out_.size() < kOutputHighWater; }

void Transport::sendChannelData(std::uint32_t recipient, ByteView data) {
  std::size_t payloadSize = 9 + data.size();
  std::uint8_t* payload = beginPacket(payloadSize);
  payload[0] = msg::channelData;
  putUint32(payload + 1, recipient);
  putUint32(payload + 5, static_cast<std::uint32_t>(data.size()));
  std::memcpy(payload + 9, data.data(), data.size());
  endPacket(payloadSize);
  maybeRekey();
}

void Transport::startRekey() {
  if (dead_) return;
  // One that is still running may already have used our KEXINIT; a fresh
  // one follows it.
  if (initialKexDone_ && !kex_) beginKex();
  else rekeyWanted_ = true;
}

std::unexpected<SshFault> Transport::fail(SshFault fault, std::uint32_t reason) {
  if (!dead_) {
    dead_ = fault;
    // One try to tell the peer, without waiting for the socket.
    if (versionsDone_ && !closed_ && !socket_.broken()) {
      Bytes payload;
      Writer(payload).byte(msg::disconnect).uint32(reason).string("").string("");
      queuePacket(payload);
      (void)sendPending();
    }
    std::lock_guard lock(socketMutex_);
    socket_.closeWrite();
  }
  return std::unexpected(*dead_);
}

std::unexpected<SshFault> Transport::peerDisconnected(ByteView payload) {
  if (dead_) return std::unexpected(*dead_);
  auto said = parseDisconnect(payload);
  SshFault fault = faultOf(said ? disconnectKind(said->reason) : FaultKind::broken);
  if (said) {
    fault.reasonCode = said->reason;
    fault.reasonText = std::string(said->description.substr(0, kMaxDisconnectText));
  }
  dead_ = fault;
  return std::unexpected(fault);
}

std::unexpected<SshFault> Transport::broken() {
  if (!dead_) dead_ = faultOf(FaultKind::broken);
  return std::unexpected(*dead_);
}

void Transport::breakOff() {
  std::lock_guard lock(socketMutex_);
  socket_.breakOff();
}

void Transport::close(bool waitForPeer) {
  if (closed_) return;
  sink_ = nullptr;  // the connection above is going away; its messages no longer matter
  if (!dead_ && versionsDone_ && !socket_.broken()) {
    net::Deadline linger = std::min(socket_.deadline(), net::after(kCloseLinger));
    socket_.setDeadline(linger);
    Bytes payload;
    Writer(payload).byte(msg::disconnect).uint32(disconnectReason::byApplication).string("").string("");
    if (flush()) {
      queuePacket(payload);
      if (sendPending() && out_.empty() && waitForPeer) {
        // Reading on until the peer hangs up keeps our last packets from being
        // lost to a reset when unread bytes are left in our socket.
        { std::lock_guard lock(socketMutex_); socket_.closeWrite(); }
        std::uint8_t sink[4096];
        for (;;) {
          Readiness ready;
          if (socket_.broken() || net::Clock::now() >= linger) break;
          int polled = pollSocket(socket_.handle(), true, false, net::sliceUntil(linger), ready);
          if (polled < 0) break;
          if (polled == 0) continue;
          auto got = platform::receiveSome(socket_.handle(), sink, sizeof sink);
          if (got.status == platform::IoStatus::closed || got.status == platform::IoStatus::failed) break;
        }
      }
    }
  }
  closed_ = true;
  if (!dead_) dead_ = faultOf(FaultKind::broken);
  detachBreaker();
  std::lock_guard lock(socketMutex_);
  socket_.close();
}

SshResult<> Transport::processInput() {
  if (sink_ && upper_ && !dead_) {
    // A message read before the layer above took over (one that the client
    // sent right behind its sign-in request) goes to it first.
    Bytes early = std::move(*upper_);
    upper_.reset();
    auto handled = sink_->onMessage(early, upperSequence_);
    if (!handled) {
      if (!dead_) return fail(handled.error(), disconnectReason::protocolError);
      return handled;
    }
  }
  while (versionsDone_) {
    if (dead_) return std::unexpected(*dead_);
    if (!sink_ && upper_) return {};
    if (owed() > kOutputLimit) return {};
    auto opened = opener_.open(in_.span(), receiveSequence_);
    if (opened.status == PacketOpener::Status::needMore) return {};
    if (opened.status == PacketOpener::Status::badMac)
      return fail(faultOf(FaultKind::protocol), disconnectReason::macError);
    if (opened.status == PacketOpener::Status::malformed)
      return fail(faultOf(FaultKind::protocol), disconnectReason::protocolError);
    ++receiveSequence_;
    ++packetsReceived_;
    ++packetsSinceKex_;
    bytesSinceKex_ += opened.consumed;
    ByteView payload(in_.data() + opened.payloadOffset, opened.payloadSize);
    auto handled = handlePacket(payload);
    in_.consume(opened.consumed);
    if (!handled) {
      if (!dead_) return fail(handled.error(), disconnectReason::protocolError);
      return handled;
    }
    maybeRekey();
  }
  return {};
}

SshResult<> Transport::step() {
  if (dead_) return std::unexpected(*dead_);
  std::size_t queued = out_.size();
  if (auto sent = sendPending(); !sent) return sent;
  if (out_.size() < queued) {
    // Progress: the caller looks again before anything waits. What the peer
    // sent meanwhile is taken now, so that window adjustments and key
    // exchanges move on while we stream.
    return receiveAvailable();
  }
  // Our key exchange share is made while we would wait anyway: once all we
  // owe is sent, before the peer's packets that need it arrive.
  if (kex_ && !kex_->ephemeral && out_.empty()) (void)makeEphemeral();
  bool wantWrite = !out_.empty();
  bool wantRead = owed() <= kOutputLimit && in_.room() > 0;
  if (!wantRead && !wantWrite) return fail(faultOf(FaultKind::protocol), disconnectReason::protocolError);
  Readiness ready;
  for (;;) {
    if (socket_.broken()) return broken();
    net::Deadline now = net::Clock::now();
    if (kex_ && now >= kex_->began + kKexAnswerTime)
      return fail(faultOf(FaultKind::deadline), disconnectReason::keyExchangeFailed);
    net::Deadline deadline = socket_.deadline();
    if (idleLimit_ > net::Clock::duration::zero()) deadline = std::min(deadline, lastInput_ + idleLimit_);
    if (now >= deadline) return failWith(FaultKind::deadline);
    if (kex_) deadline = std::min(deadline, kex_->began + kKexAnswerTime);
    int polled = pollSocket(socket_.handle(), wantRead, wantWrite, net::sliceUntil(deadline), ready);
    if (polled < 0) return broken();
    if (polled > 0) break;
  }
  if (socket_.broken()) return broken();
  if (ready.readable)
    if (auto got = receiveAvailable(); !got) return got;
  if (ready.writable) return sendPending();
  return {};
}

SshResult<> Transport::receiveAvailable() {
  std::size_t room = in_.room();
  if (room == 0 || owed() > kOutputLimit) return {};
  auto got = platform::receiveSome(socket_.handle(), in_.tail(), room);
  if (got.status == platform::IoStatus::done && got.count > 0) {
    in_.commit(got.count);
    lastInput_ = net::Clock::now();
  }
  if (got.status == platform::IoStatus::closed || got.status == platform::IoStatus::failed) return broken();
  return {};
}

SshResult<> Transport::sendPending() {
  while (!out_.empty()) {
    auto sent = platform::sendSome(socket_.handle(), out_.data(), out_.size());
    if (sent.status == platform::IoStatus::done) {
      out_.consume(sent.count);
      continue;
    }
    if (sent.status == platform::IoStatus::wouldBlock) return {};
    return broken();
  }
  return {};
}

SshResult<> Transport::handlePacket(ByteView payload) {
  std::uint8_t type = payload[0];
  bool inKex = kex_ && kex_->step != KexStep::initSent;
  bool strictNow = strictKex_ && !initialKexDone_;
  switch (type) {
    case msg::disconnect:
      return peerDisconnected(payload);
    case msg::ignore:
    case msg::debug:
    case msg::unimplemented:
      if (strictNow && inKex) return failWith(FaultKind::protocol);
      return {};
    case msg::kexInit:
      return onKexInit(payload);
    case msg::newKeys:
      return onNewKeys();
    case msg::kexEcdhInit:
    case msg::kexEcdhReply:
      if (kex_ && kex_->step == KexStep::dropGuess) {
        kex_->step = KexStep::initReceived;
        return {};
      }
      return type == msg::kexEcdhInit ? onEcdhInit(payload) : onEcdhReply(payload);
    default:
      break;
  }
  // Nothing above the transport layer may pass before the first keys are in
  // use. During a re-exchange the old keys still protect it: a peer that
  // keeps sending after its KEXINIT (AsyncSSH does) is taken, as OpenSSH
  // and Go take it.
  if ((type >= 20 && type <= 49) || !initialKexDone_) return failWith(FaultKind::protocol);
  if (sink_) return sink_->onMessage(payload, receiveSequence_ - 1);
  upper_.emplace(payload.begin(), payload.end());
  upperSequence_ = receiveSequence_ - 1;
  return {};
}

SshResult<> Transport::onKexInit(ByteView payload) {
  if (kex_ && kex_->step != KexStep::initSent) return failWith(FaultKind::protocol);
  if (!kex_) beginKex();
  kex_->peerInit.assign(payload.begin(), payload.end());
  kex_->step = KexStep::initReceived;
  auto peer = parseKexInit(kex_->peerInit);
  auto ours = parseKexInit(kex_->ourInit);
  if (!peer || !ours) return failWith(FaultKind::protocol);
  bool client = settings_.role == Role::client;
  if (!initialKexDone_) {
    strictKex_ = nameListHas(peer->lists[KexInit::kex], client ? kStrictKexServer : kStrictKexClient);
    if (strictKex_ && packetsReceived_ != 1) return failWith(FaultKind::protocol);
  }
  const KexInit& clientInit = client ? *ours : *peer;
  const KexInit& serverInit = client ? *peer : *ours;
  auto negotiated = negotiate(clientInit, serverInit, serverInit.firstKexPacketFollows, clientInit.firstKexPacketFollows);
  if (!negotiated) return fail(faultOf(FaultKind::protocol), disconnectReason::keyExchangeFailed);
  kex_->negotiated = *negotiated;
  if (negotiated->guessWrong && peer->firstKexPacketFollows) kex_->step = KexStep::dropGuess;
  if (!client) return {};
  if (!makeEphemeral()) return failWith(FaultKind::protocol);
  Bytes init;
  Writer(init).byte(msg::kexEcdhInit).string(kex_->ephemeral->ourPublic);
  queuePacket(init);
  return {};
}

SshResult<> Transport::onEcdhInit(ByteView payload) {
  if (settings_.role != Role::server || !kex_ || kex_->step != KexStep::initReceived)
    return failWith(FaultKind::protocol);
  auto init = parseEcdhInit(payload);
  if (!init || init->clientPublic.size() != 32) return failWith(FaultKind::protocol);
  crypto::X25519Key clientPublic, shared;
  std::copy(init->clientPublic.begin(), init->clientPublic.end(), clientPublic.begin());
  // x25519 refuses a point of small order, whose shared secret is all zeros.
  if (!makeEphemeral() || !crypto::x25519(kex_->ephemeral->secret, clientPublic, shared))
    return fail(faultOf(FaultKind::protocol), disconnectReason::keyExchangeFailed);
  Bytes hostKeyBlob = ed25519KeyBlob(settings_.hostKey->publicKey());
  Digest hash = exchangeHash({peerVersion_, ourVersion_, kex_->peerInit, kex_->ourInit, hostKeyBlob, clientPublic,
                              kex_->ephemeral->ourPublic, shared});
  if (sessionId_.empty()) sessionId_.assign(hash.begin(), hash.end());
  auto signature = settings_.hostKey->sign(hash);
  if (!signature) {
    wipe(shared.data(), shared.size());
    return fail(faultOf(FaultKind::protocol), disconnectReason::keyExchangeFailed);
  }
  Bytes reply;
  Writer(reply).byte(msg::kexEcdhReply).string(hostKeyBlob).string(kex_->ephemeral->ourPublic).string(ed25519SignatureBlob(*signature));
  queuePacket(reply);
  const Negotiated& n = kex_->negotiated;
  kex_->receiveKeys = deriveKeys(shared, hash, sessionId_, *n.cipherClientToServer, n.macClientToServer, true);
  kex_->sendKeys = deriveKeys(shared, hash, sessionId_, *n.cipherServerToClient, n.macServerToClient, false);
  wipe(shared.data(), shared.size());
  return sendNewKeys();
}

SshResult<> Transport::onEcdhReply(ByteView payload) {
  if (settings_.role != Role::client || !kex_ || kex_->step != KexStep::initReceived)
    return failWith(FaultKind::protocol);
  auto reply = parseEcdhReply(payload);
  if (!reply) return failWith(FaultKind::protocol);
  // The pinned key is the only one accepted, compared in its wire form.
  Bytes pinned = ed25519KeyBlob(settings_.pinnedHostKey);
  if (!equalConstantTime(reply->hostKey, pinned))
    return fail(faultOf(FaultKind::hostKeyMismatch), disconnectReason::hostKeyNotVerifiable);
  if (reply->serverPublic.size() != 32) return failWith(FaultKind::protocol);
  crypto::X25519Key serverPublic, shared;
  std::copy(reply->serverPublic.begin(), reply->serverPublic.end(), serverPublic.begin());
  if (!crypto::x25519(kex_->ephemeral->secret, serverPublic, shared))
    return fail(faultOf(FaultKind::protocol), disconnectReason::keyExchangeFailed);
  Digest hash = exchangeHash({ourVersion_, peerVersion_, kex_->ourInit, kex_->peerInit, reply->hostKey,
                              kex_->ephemeral->ourPublic, serverPublic, shared});
  auto signature = parseEd25519Signature(reply->signature);
  bool verified = false;
  if (signature && sessionId_.empty() && settings_.whileHostKeyChecked) {
    auto meanwhile = std::move(settings_.whileHostKeyChecked);
    settings_.whileHostKeyChecked = nullptr;
    ByteView id(hash.data(), hash.size());
    std::optional<std::thread> helper;
    try {
      helper.emplace([&meanwhile, id] { meanwhile(id); });
    } catch (const std::system_error&) {
      meanwhile(id);  // no thread to be had: one after the other
    }
    verified = crypto::ed25519Verify(settings_.pinnedHostKey, hash, *signature);
    if (helper) helper->join();
  } else if (signature) {
    verified = crypto::ed25519Verify(settings_.pinnedHostKey, hash, *signature);
  }
  if (!verified) {
    wipe(shared.data(), shared.size());
    return fail(faultOf(FaultKind::protocol), disconnectReason::keyExchangeFailed);
  }
  if (sessionId_.empty()) sessionId_.assign(hash.begin(), hash.end());
  const Negotiated& n = kex_->negotiated;
  kex_->sendKeys = deriveKeys(shared, hash, sessionId_, *n.cipherClientToServer, n.macClientToServer, true);
  kex_->receiveKeys = deriveKeys(shared, hash, sessionId_, *n.cipherServerToClient, n.macServerToClient, false);
  wipe(shared.data(), shared.size());
  return sendNewKeys();
}

SshResult<> Transport::sendNewKeys() {
  const std::uint8_t newKeys[] = {msg::newKeys};
  queuePacket(newKeys);
  sealer_ = PacketSealer();
  if (!sealer_.setKeys(kex_->sendKeys)) return failWith(FaultKind::protocol);
  if (strictKex_) sendSequence_ = 0;
  kex_->step = KexStep::newKeysSent;
  for (const auto& payload : deferred_) queuePacket(payload);
  deferred_.clear();
  deferredBytes_ = 0;
  return {};
}

SshResult<> Transport::onNewKeys() {
  if (!kex_ || kex_->step != KexStep::newKeysSent) return failWith(FaultKind::protocol);
  opener_ = PacketOpener();
  if (!opener_.setKeys(kex_->receiveKeys)) return failWith(FaultKind::protocol);
  if (strictKex_) receiveSequence_ = 0;
  finishKex();
  return {};
}

void Transport::finishKex() {
  const Negotiated& n = kex_->negotiated;
  bool client = settings_.role == Role::client;
  const CipherSuite* out = client ? n.cipherClientToServer : n.cipherServerToClient;
  const CipherSuite* in = client ? n.cipherServerToClient : n.cipherClientToServer;
  const MacAlgorithm* macOut = client ? n.macClientToServer : n.macServerToClient;
  const MacAlgorithm* macIn = client ? n.macServerToClient : n.macClientToServer;
  negotiated_.kex = n.kex;
  negotiated_.cipherOut = out->name;
  negotiated_.cipherIn = in->name;
  negotiated_.macOut = macOut ? std::string(macOut->name) : std::string();
  negotiated_.macIn = macIn ? std::string(macIn->name) : std::string();
  negotiated_.strictKex = strictKex_;
  kex_.reset();
  initialKexDone_ = true;
  settings_.whileHostKeyChecked = nullptr;  // the session identifier is fixed now
  ++keyExchanges_;
  bytesSinceKex_ = 0;
  packetsSinceKex_ = 0;
  if (rekeyWanted_) {
    rekeyWanted_ = false;
    beginKex();
  }
}

void Transport::beginKex() {
  kex_ = std::make_unique<KexRound>();
  kex_->ourInit = buildKexInit(offer_, settings_.role == Role::server);
  queuePacket(kex_->ourInit);
}

// A fresh X25519 key pair for this exchange, made once.
bool Transport::makeEphemeral() {
  if (kex_->ephemeral) return true;
  auto& pair = kex_->ephemeral.emplace();
  if (crypto::randomBytes(pair.secret) && crypto::x25519Base(pair.secret, pair.ourPublic)) return true;
  kex_->ephemeral.reset();
  return false;
}

void Transport::maybeRekey() {
  if (initialKexDone_ && !kex_ && !dead_ && (bytesSinceKex_ >= kRekeyBytes || packetsSinceKex_ >= kRekeyPackets))
    beginKex();
}

void Transport::setIdleLimit(net::Clock::duration limit) {
  idleLimit_ = limit;
  lastInput_ = net::Clock::now();
}

bool Transport::kexBlocksOutput() const { return kex_ && kex_->step != KexStep::newKeysSent; }

void Transport::queuePacket(ByteView payload) {
  std::uint8_t* at = beginPacket(payload.size());
  std::memcpy(at, payload.data(), payload.size());
  endPacket(payload.size());
}

std::uint8_t* Transport::beginPacket(std::size_t payloadSize) {
  return out_.reserve(sealer_.sealedSize(payloadSize), true) + kPacketHeader;
}

void Transport::endPacket(std::size_t payloadSize) {
  std::size_t size = sealer_.sealedSize(payloadSize);
  std::uint8_t* packet = out_.data() + out_.size();
  if (!sealer_.seal(packet, payloadSize, sendSequence_++)) {
    dead_ = faultOf(FaultKind::protocol);
    return;
  }
  out_.commit(size);
  ++packetsSinceKex_;
  bytesSinceKex_ += size;
}

}  // namespace quorvel::ssh
