/*
 * Runs the channel table of one SSH connection and the objects callers hold on it. Incoming
 * messages reach onMessage(), which updates a ChannelState or queues an open; caller methods send
 * through the transport and then sit in waitFor() until a predicate over that same state turns
 * true. The handles share the core through a shared_ptr, so the table lives as long as the last of
 * them. Channel handles keep an id and look the state up on each call, which is how a closed
 * channel turns into a fault instead of a dangling pointer.
 */
#include "ssh/connection.hpp"

#include <algorithm>
#include <utility>
#include <cstring>

#include "ssh/faults.hpp"
#include "ssh/messages.hpp"
#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

constexpr std::string_view kUnknownChannelTypeText = "unknown channel type";
constexpr std::string_view kTooManyOpensText = "too many channel requests";
constexpr std::uint64_t kMaxWindow = 0xffffffffu;  // RFC 4254 5.2

}  // namespace

// The transport is given a raw pointer to this object, so the core must stay at one address while
// the transport can deliver messages.
ConnectionCore::ConnectionCore(std::unique_ptr<Transport> transport, AuthenticatedUser user)
    : transport_(std::move(transport)), user_(std::move(user)) {
  transport_->setSink(this);
}

ConnectionCore::~ConnectionCore() { transport_->close(); }

ChannelState* ConnectionCore::channel(std::uint32_t localId) {
  auto found = channels_.find(localId);
  return found == channels_.end() ? nullptr : found->second.get();
}

// Ids still in the table are skipped, so a counter that wraps cannot take over a live channel. The
// returned reference points at a heap object and stays valid while other channels come and go,
// until dropChannel() for this id. The new state starts as opening.
ChannelState& ConnectionCore::addChannel() {
  while (channels_.contains(nextId_)) ++nextId_;
  auto state = std::make_unique<ChannelState>();
  state->localId = nextId_++;
  auto& slot = channels_[state->localId];
  slot = std::move(state);
  return *slot;
}

void ConnectionCore::dropChannel(std::uint32_t localId) { channels_.erase(localId); }

// Credit is saved up until it reaches half the window, 1 MiB of 2 MiB, so small reads do not each
// cost a packet. Reads of 600 KiB and 500 KiB send nothing after the first and one adjustment of
// 1100 KiB after the second. Once either side has sent CLOSE, no more credit is given.
void ConnectionCore::consumed(ChannelState& channel, std::size_t count) {
  channel.unacknowledged += static_cast<std::uint32_t>(count);
  if (channel.unacknowledged < kChannelWindow / 2 || channel.closeSent || channel.closeReceived) return;
  Bytes adjust;
  Writer(adjust).byte(msg::channelWindowAdjust).uint32(channel.remoteId).uint32(channel.unacknowledged);
  transport_->send(adjust);
  channel.localWindow += channel.unacknowledged;
  channel.unacknowledged = 0;
}

// The payload must hold at least its type byte, which is read without a length check. Refusing a
// request counts as success here; a fault is returned for malformed messages and for ones that do
// not fit the channel's state.
SshResult<> ConnectionCore::onMessage(ByteView payload, std::uint32_t sequence) {
  std::uint8_t type = payload[0];
  if (type == msg::globalRequest) {
    auto request = parseGlobalRequest(payload);
    if (!request) return failWith(FaultKind::protocol);
    // Global replies carry no id and are matched by order, so each request that wants an answer
    // must get exactly one.
    if (request->wantReply) {
      const std::uint8_t refusal[] = {msg::requestFailure};
      transport_->send(refusal);
    }
    return {};
  }
  if (type == msg::requestSuccess || type == msg::requestFailure) return {};  // we ask nothing
  if (type == msg::channelOpen) {
    auto open = parseChannelOpen(payload);
    if (!open) return failWith(FaultKind::protocol);
    // A client takes no channels from its server; a server keeps a few for
    // its caller to decide on.
    bool keep = transport_->role() == Role::server && opens_.size() < kMaxPendingOpens;
    if (keep) {
      opens_.push_back({std::string(open->type), Bytes(open->extra.begin(), open->extra.end()), open->sender,
                        open->window, open->maxPacket});
      return {};
    }
    // On a server this is reached with 16 opens already waiting, so the 17th is told of a resource
    // shortage; a client refuses each open as an unknown type.
    Bytes failure;
    bool server = transport_->role() == Role::server;
    Writer(failure).byte(msg::channelOpenFailure).uint32(open->sender)
        .uint32(server ? kResourceShortage : kUnknownChannelType)
        .string(server ? kTooManyOpensText : kUnknownChannelTypeText).string("");
    transport_->send(failure);
    return {};
  }
  if (type >= msg::channelOpenConfirmation && type <= msg::channelFailure) return onChannelMessage(type, payload);
  if (type >= msg::userauthRequest && type < msg::globalRequest) return {};  // late auth messages are ignored
  // The sequence number tells the peer which of its packets was not understood.
  Bytes unimplemented;
  Writer(unimplemented).byte(msg::unimplemented).uint32(sequence);
  transport_->send(unimplemented);
  return {};
}

SshResult<> ConnectionCore::onChannelMessage(std::uint8_t type, ByteView payload) {
  // One type byte and the four-byte recipient id are needed before the channel can be looked up.
  if (payload.size() < 5) return failWith(FaultKind::protocol);
  ChannelState* ch = channel(getUint32(payload.data() + 1));
  // An id missing from the table is a protocol fault. This is why a channel closed by the caller
  // stays in the table until the peer's CLOSE: data already under way would otherwise end the
  // connection.
  if (!ch) return failWith(FaultKind::protocol);
  // Before the open is answered, or after it was refused, just the two answer types get through,
  // and their handlers then demand that the channel is still opening. A second answer is thus a
  // fault.
  bool open = !ch->opening && !ch->rejected;
  if (!open && type != msg::channelOpenConfirmation && type != msg::channelOpenFailure)
    return failWith(FaultKind::protocol);

  switch (type) {
    case msg::channelOpenConfirmation:
      return onOpenConfirmation(*ch, payload);
    case msg::channelOpenFailure:
      return onOpenFailure(*ch, payload);
    case msg::channelWindowAdjust:
      return onWindowAdjust(*ch, payload);
    case msg::channelData:
    case msg::channelExtendedData:
      return onData(*ch, type, payload);
    case msg::channelEof:
      if (!parseChannelRecipient(payload)) return failWith(FaultKind::protocol);
      ch->eofReceived = true;
      return {};
    case msg::channelClose:
      return onClose(*ch, payload);
    case msg::channelRequest:
      return onChannelRequest(*ch, payload);
    case msg::channelSuccess:
    case msg::channelFailure:
      return onRequestReply(*ch, type, payload);
  }
  return failWith(FaultKind::protocol);
}

SshResult<> ConnectionCore::onOpenConfirmation(ChannelState& ch, ByteView payload) {
  auto confirmation = parseChannelOpenConfirmation(payload);
  // A packet limit of zero is refused because write() would cut chunks of zero bytes and never
  // finish.
  if (!confirmation || !ch.opening || confirmation->maxPacket == 0) return failWith(FaultKind::protocol);
  ch.opening = false;
  ch.remoteId = confirmation->sender;
  ch.remoteWindow = confirmation->window;
  ch.remoteMaxPacket = std::min<std::uint32_t>(confirmation->maxPacket, kChannelMaxPacket);
  return {};
}

// The entry stays in the table with its reason, since openChannel() still has to read it before
// dropping the channel.
SshResult<> ConnectionCore::onOpenFailure(ChannelState& ch, ByteView payload) {
  auto failure = parseChannelOpenFailure(payload);
  if (!failure || !ch.opening) return failWith(FaultKind::protocol);
  ch.opening = false;
  ch.rejected = true;
  ch.rejectReason = failure->reason;
  ch.rejectText = failure->description;
  return {};
}

SshResult<> ConnectionCore::onWindowAdjust(ChannelState& ch, ByteView payload) {
  auto adjust = parseChannelWindowAdjust(payload);
  if (!adjust) return failWith(FaultKind::protocol);
  // The sum is formed in 64 bits, so it cannot wrap before it is clamped: 4294967000 plus 1000
  // becomes 4294967295. Going past the limit is tolerated, not treated as a fault.
  ch.remoteWindow = std::min(kMaxWindow, ch.remoteWindow + adjust->bytes);
  return {};
}

SshResult<> ConnectionCore::onData(ChannelState& ch, std::uint8_t type, ByteView payload) {
  auto data = parseChannelData(payload);
  // The window bounds what we buffer; a peer that overruns it is cut off.
  if (!data || data->data.size() > ch.localWindow) return failWith(FaultKind::protocol);
  // The window is charged before anything is discarded, as the peer has charged it too. Data
  // dropped on the next line earns no credit, so a peer that keeps sending to a forgotten channel
  // runs out of window.
  ch.localWindow -= static_cast<std::uint32_t>(data->data.size());
  if (ch.forgotten || ch.eofReceived || ch.closeReceived) return {};
  if (type == msg::channelExtendedData) {
    // Extended data is thrown away but counted as consumed; otherwise it would use up the window
    // for good and stall the ordinary data.
    consumed(ch, data->data.size());
    return {};
  }
  ByteView bytes = data->data;
  // A read waiting on an empty channel takes the data straight into its buffer.
  if (ch.buffered() == 0 && ch.readInto < ch.reading.size()) {
    // With 100 bytes of room and a packet of 150, 100 go to the reader and 50 are queued in
    // incoming. Credit for the direct part is given by read(), not here.
    const std::size_t direct = std::min(bytes.size(), ch.reading.size() - ch.readInto);
    std::memcpy(ch.reading.data() + ch.readInto, bytes.data(), direct);
    ch.readInto += direct;
    bytes = bytes.subspan(direct);
    if (bytes.empty()) return {};
  }
  // The consumed front is cut off once it makes up at least half of the vector, so an erase never
  // moves more bytes than it removes: with 60 of 100 consumed, 40 are moved.
  if (ch.incomingStart > 0 && ch.incomingStart >= ch.incoming.size() / 2) {
    ch.incoming.erase(ch.incoming.begin(), ch.incoming.begin() + static_cast<std::ptrdiff_t>(ch.incomingStart));
    ch.incomingStart = 0;
  }
  ch.incoming.insert(ch.incoming.end(), bytes.begin(), bytes.end());
  return {};
}

// Answers the peer's CLOSE with ours unless that has gone out already. The entry outlives the
// exchange while a caller still holds the channel, so that buffered data can be read after the
// close.
SshResult<> ConnectionCore::onClose(ChannelState& ch, ByteView payload) {
  if (!parseChannelRecipient(payload)) return failWith(FaultKind::protocol);
  ch.closeReceived = true;
  if (!ch.closeSent) {
    Bytes close;
    Writer(close).byte(msg::channelClose).uint32(ch.remoteId);
    transport_->send(close);
    ch.closeSent = true;
  }
  // This destroys ch, so nothing may touch it afterwards.
  if (ch.forgotten) dropChannel(ch.localId);
  return {};
}

SshResult<> ConnectionCore::onChannelRequest(ChannelState& ch, ByteView payload) {
  auto request = parseChannelRequest(payload);
  if (!request) return failWith(FaultKind::protocol);
  // No channel message may follow our own CLOSE, so a request arriving after it goes unanswered.
  if (request->wantReply && !ch.closeSent) {
    Bytes refusal;
    Writer(refusal).byte(msg::channelFailure).uint32(ch.remoteId);
    transport_->send(refusal);
  }
  return {};
}

SshResult<> ConnectionCore::onRequestReply(ChannelState& ch, std::uint8_t type, ByteView payload) {
  if (!parseChannelRecipient(payload)) return failWith(FaultKind::protocol);
  // A reply that no request() is counted for is a fault. Accepted ones are queued in arrival
  // order, which is the order of the requests.
  if (ch.repliesAwaited == 0) return failWith(FaultKind::protocol);
  --ch.repliesAwaited;
  ch.replies.push_back(type == msg::channelSuccess);
  return {};
}

namespace {

// The caller's handle on one channel. State pointers taken by its methods stay good across
// waitFor(), because onClose() drops an entry only when it is forgotten, and close() is what sets
// that mark.
class ChannelImpl final : public Channel {
 public:
  ChannelImpl(std::shared_ptr<ConnectionCore> core, std::uint32_t localId)
      : core_(std::move(core)), localId_(localId) {}
  ~ChannelImpl() override { close(); }

  // Splits the data by the remote window and packet limit. With 100 bytes, a window of 60 and a
  // limit of 40, it sends 40, then 20, and waits with 40 left until a window adjustment arrives.
  // Empty data just flushes.
  SshResult<> write(ByteView data) override {
    ChannelState* ch = state();
    if (!ch || ch->eofSent || ch->closeSent) return failWith(FaultKind::broken);
    Transport& transport = core_->transport();
    while (!data.empty()) {
      auto ready = transport.waitFor([&] {
        // The peer's CLOSE must end the wait as well, since a closed channel may never get more
        // window.
        return ch->closeReceived || (transport.readyForData() && ch->remoteWindow > 0);
      });
      if (!ready) return ready;
      if (ch->closeReceived) return failWith(FaultKind::broken);
      std::size_t chunk = std::min<std::size_t>({data.size(), static_cast<std::size_t>(ch->remoteWindow),
                                                 ch->remoteMaxPacket});
      transport.sendChannelData(ch->remoteId, data.first(chunk));
      ch->remoteWindow -= chunk;
      data = data.subspan(chunk);
    }
    return transport.flush();
  }

  SshResult<> closeWrite() override {
    ChannelState* ch = state();
    if (!ch || ch->closeSent) return failWith(FaultKind::broken);
    // EOF goes out once; a repeated call only flushes. Reading stays possible.
    if (!ch->eofSent) {
      Bytes eof;
      Writer(eof).byte(msg::channelEof).uint32(ch->remoteId);
      core_->transport().send(eof);
      ch->eofSent = true;
    }
    return core_->transport().flush();
  }

  // Returns as soon as some bytes are there, not when the buffer is full. Zero means the end of
  // the data, or that an empty buffer was passed, which returns without waiting.
  SshResult<std::size_t> read(std::span<std::uint8_t> into) override {
    ChannelState* ch = state();
    if (!ch) return failWith(FaultKind::broken);
    if (into.empty()) return 0;
    // The buffer is offered to onData() only when nothing is queued; otherwise new bytes would
    // overtake older ones.
    if (ch->buffered() == 0) ch->reading = into;
    auto ready = core_->transport().waitFor(
        [&] { return ch->readInto > 0 || ch->buffered() > 0 || ch->eofReceived || ch->closeReceived; });
    // The offer is withdrawn on every path, success or fault, because the span points into memory
    // of the caller that is not ours after the return. Bytes that already landed there are
    // reported even if the wait failed, so they are not lost.
    const std::size_t direct = std::exchange(ch->readInto, 0);
    ch->reading = {};
    if (direct > 0) {
      core_->consumed(*ch, direct);
      return direct;
    }
    if (!ready) return std::unexpected(ready.error());
    std::size_t count = std::min(into.size(), ch->buffered());
    if (count == 0) return 0;  // the end; an ended channel may hold no buffer at all
    std::memcpy(into.data(), ch->incoming.data() + ch->incomingStart, count);
    take(*ch, count);
    return count;
  }

  SshResult<Bytes> readToEnd(std::size_t maxBytes) override {
    ChannelState* ch = state();
    if (!ch) return failWith(FaultKind::broken);
    Bytes all;
    for (;;) {
      auto ready = core_->transport().waitFor([&] { return ch->buffered() > 0 || ch->eofReceived || ch->closeReceived; });
      if (!ready) return std::unexpected(ready.error());
      std::size_t count = ch->buffered();
      if (count == 0) return all;
      // The total never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 100 and
      // 80 gathered, 30 more bytes exceed the remaining 20 and give the limit fault.
      if (count > maxBytes - all.size()) return failWith(FaultKind::limit);
      const std::uint8_t* from = ch->incoming.data() + ch->incomingStart;
      all.insert(all.end(), from, from + count);
      take(*ch, count);
    }
  }

  SshResult<bool> request(std::string_view name, ByteView data, bool wantReply) override {
    ChannelState* ch = state();
    if (!ch || ch->closeSent || ch->closeReceived) return failWith(FaultKind::broken);
    if (name.size() + data.size() > kMaxRequestData) return failWith(FaultKind::limit);
    Bytes message;
    Writer(message).byte(msg::channelRequest).uint32(ch->remoteId).string(name).boolean(wantReply).raw(data);
    core_->transport().send(message);
    if (!wantReply) {
      if (auto sent = core_->transport().flush(); !sent) return std::unexpected(sent.error());
      // Without a reply, true means that the request was sent, not that the peer granted it.
      return true;
    }
    // The count must be raised before the wait, as onRequestReply() rejects a reply that arrives
    // at a count of zero.
    ++ch->repliesAwaited;
    auto answered = core_->transport().waitFor([&] { return !ch->replies.empty() || ch->closeReceived; });
    if (!answered) return std::unexpected(answered.error());
    // The queue is checked rather than closeReceived, so an answer that came just ahead of the
    // peer's CLOSE still counts.
    if (ch->replies.empty()) return failWith(FaultKind::broken);
    bool granted = ch->replies.front();
    ch->replies.pop_front();
    return granted;
  }

  SshResult<> peerClosed() override {
    ChannelState* ch = state();
    if (!ch) return failWith(FaultKind::broken);
    return core_->transport().waitFor([&] { return ch->closeReceived; });
  }

  // Clearing the id first makes later calls, and the destructor's, do nothing. The table entry
  // goes at once if the peer has closed already; otherwise it is marked forgotten and onClose()
  // removes it.
  void close() override {
    ChannelState* ch = state();
    if (!ch) return;
    localId_.reset();
    ch->forgotten = true;
    if (!ch->closeSent) {
      Bytes close;
      Writer(close).byte(msg::channelClose).uint32(ch->remoteId);
      core_->transport().send(close);
      ch->closeSent = true;
    }
    if (ch->closeReceived) core_->dropChannel(ch->localId);
  }

 private:
  ChannelState* state() { return localId_ ? core_->channel(*localId_) : nullptr; }

  // Moves the read position and gives the window credit. A fully drained buffer is reset at no
  // cost; a partly read one is left for onData() to compact.
  void take(ChannelState& ch, std::size_t count) {
    ch.incomingStart += count;
    if (ch.incomingStart == ch.incoming.size()) {
      ch.incoming.clear();
      ch.incomingStart = 0;
    }
    core_->consumed(ch, count);
  }

  std::shared_ptr<ConnectionCore> core_;
  std::optional<std::uint32_t> localId_;
};

// One queued open of the peer, to be answered once: whichever of accept() and reject() goes
// through first makes the other fail.
class IncomingChannelImpl final : public IncomingChannel {
 public:
  IncomingChannelImpl(std::shared_ptr<ConnectionCore> core, PendingOpen open)
      : core_(std::move(core)), open_(std::move(open)) {}

  std::string_view type() const override { return open_.type; }
  ByteView extraData() const override { return open_.extra; }

  SshResult<std::unique_ptr<Channel>> accept() override {
    if (answered_) return failWith(FaultKind::protocol);
    // Checked before the open is marked as answered, so the caller can still reject it.
    if (open_.maxPacket == 0) return failWith(FaultKind::protocol);
    answered_ = true;
    // The channel is entered first because the confirmation has to carry our id beside the peer's.
    ChannelState& ch = core_->addChannel();
    ch.opening = false;
    ch.remoteId = open_.sender;
    ch.remoteWindow = open_.window;
    ch.remoteMaxPacket = std::min<std::uint32_t>(open_.maxPacket, kChannelMaxPacket);
    Bytes confirmation;
    Writer(confirmation).byte(msg::channelOpenConfirmation).uint32(open_.sender).uint32(ch.localId)
        .uint32(kChannelWindow).uint32(kChannelMaxPacket);
    core_->transport().send(confirmation);
    if (auto sent = core_->transport().flush(); !sent) {
      // No handle will own this entry, so it is removed here.
      core_->dropChannel(ch.localId);
      return std::unexpected(sent.error());
    }
    return std::make_unique<ChannelImpl>(core_, ch.localId);
  }

  SshResult<> reject(std::uint32_t reasonCode, std::string_view description) override {
    if (answered_) return failWith(FaultKind::protocol);
    answered_ = true;
    Bytes failure;
    Writer(failure).byte(msg::channelOpenFailure).uint32(open_.sender).uint32(reasonCode).string(description)
        .string("");
    core_->transport().send(failure);
    return core_->transport().flush();
  }

 private:
  std::shared_ptr<ConnectionCore> core_;
  PendingOpen open_;
  bool answered_ = false;
};

// Destroying this object closes the transport for all channels, though their handles may live on
// and keep the core alive.
class ConnectionImpl final : public Connection {
 public:
  explicit ConnectionImpl(std::shared_ptr<ConnectionCore> core, std::optional<EarlyChannel> early = std::nullopt)
      : core_(std::move(core)), early_(std::move(early)) {}
  ~ConnectionImpl() override { close(); }

  SshResult<std::unique_ptr<Channel>> openChannel(std::string_view type, ByteView extra) override {
    if (type.size() + extra.size() > kMaxRequestData) return failWith(FaultKind::limit);
    std::uint32_t id;
    // A channel requested ahead of time is used once, and only for the same type without extra
    // data. Its table entry must already exist under that id, since the lookup below is
    // dereferenced unchecked.
    if (early_ && early_->type == type && extra.empty()) {
      id = early_->id;
      early_.reset();
    } else {
      id = core_->addChannel().localId;
      core_->transport().send(channelOpenMessage(type, id, extra));
    }
    ChannelState& ch = *core_->channel(id);
    auto answered = core_->transport().waitFor([&] { return !ch.opening; });
    if (!answered) {
      core_->dropChannel(id);
      return std::unexpected(answered.error());
    }
    if (ch.rejected) {
      // The reason is copied out before dropChannel() destroys the state that holds it.
      SshFault fault = faultOf(FaultKind::channelRejected);
      fault.reasonCode = ch.rejectReason;
      fault.reasonText = ch.rejectText;
      core_->dropChannel(id);
      return std::unexpected(fault);
    }
    return std::make_unique<ChannelImpl>(core_, id);
  }

  SshResult<std::unique_ptr<IncomingChannel>> nextChannelOpen() override {
    auto& opens = core_->pendingOpens();
    auto arrived = core_->transport().waitFor([&] { return !opens.empty(); });
    if (!arrived) return std::unexpected(arrived.error());
    // Taking the oldest open out of the queue also frees one of the places that onMessage()
    // counts.
    PendingOpen open = std::move(opens.front());
    opens.pop_front();
    return std::make_unique<IncomingChannelImpl>(core_, std::move(open));
  }

  std::string_view user() const override { return core_->authenticated().user; }
  const crypto::Ed25519Public& clientKey() const override { return core_->authenticated().key; }
  void setDeadline(net::Deadline deadline) override { core_->transport().setDeadline(deadline); }
  void setIdleLimit(net::Clock::duration limit) override { core_->transport().setIdleLimit(limit); }
  void breakOff() override { core_->transport().breakOff(); }
  void close() override { core_->transport().close(); }
  void closeNow() override { core_->transport().close(false); }

  SshResult<> rekey() override {
    if (core_->transport().dead()) return failWith(FaultKind::broken);
    core_->transport().startRekey();
    return {};
  }
  std::uint32_t keyExchanges() const override { return core_->transport().keyExchanges(); }
  NegotiatedAlgorithms algorithms() const override { return core_->transport().algorithms(); }

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::optional<EarlyChannel> early_;
};

}  // namespace

// The window announced here must equal the initial localWindow of ChannelState, or onData() would
// misjudge what the peer may send. The extra bytes are appended without a length, so the caller
// must pass them already encoded.
Bytes channelOpenMessage(std::string_view type, std::uint32_t id, ByteView extra) {
  Bytes open;
  Writer(open).byte(msg::channelOpen).string(type).uint32(id).uint32(kChannelWindow).uint32(kChannelMaxPacket)
      .raw(extra);
  return open;
}

std::unique_ptr<Connection> makeConnection(std::shared_ptr<ConnectionCore> core, std::optional<EarlyChannel> early) {
  return std::make_unique<ConnectionImpl>(std::move(core), std::move(early));
}

}  // namespace quorvel::ssh
