#pragma once
// The connection protocol (RFC 4254) over one transport: the channel table,
// open/confirm/failure, windows, data, EOF and close, and the refusal of
// every request of the peer.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ssh/auth.hpp"
#include "ssh/ssh.hpp"
#include "ssh/transport.hpp"

namespace quorvel::ssh {

// Our receive window per channel and the data size we take per packet.
constexpr std::uint32_t kChannelWindow = 2 * 1024 * 1024;
constexpr std::uint32_t kChannelMaxPacket = Transport::kMaxDataChunk;
// CHANNEL_OPENs that wait for nextChannelOpen(); beyond that they are refused.
constexpr std::size_t kMaxPendingOpens = 16;
// Channel-specific data we send in one message; every peer takes this much.
constexpr std::size_t kMaxRequestData = 32 * 1024;

struct ChannelState {
  std::uint32_t localId = 0, remoteId = 0;
  bool opening = true;    // our CHANNEL_OPEN awaits its answer
  bool rejected = false;
  std::uint32_t rejectReason = 0;
  std::string rejectText;
  std::uint64_t remoteWindow = 0;
  std::uint32_t remoteMaxPacket = 0;
  std::uint32_t localWindow = kChannelWindow;  // what the peer may still send
  std::uint32_t unacknowledged = 0;            // consumed, not yet given back by WINDOW_ADJUST
  Bytes incoming;
  std::size_t incomingStart = 0;
  // While a read waits on an empty channel, data goes straight into the
  // reader's buffer: its room, and how much of it has arrived.
  std::span<std::uint8_t> reading;
  std::size_t readInto = 0;
  bool eofReceived = false, closeReceived = false;
  bool eofSent = false, closeSent = false;
  bool forgotten = false;  // the caller closed it; it waits for the peer's CLOSE
  std::uint32_t repliesAwaited = 0;
  std::deque<bool> replies;

  std::size_t buffered() const { return incoming.size() - incomingStart; }
  ~ChannelState() { wipe(incoming.data(), incoming.size()); }
};

struct PendingOpen {
  std::string type;
  Bytes extra;
  std::uint32_t sender, window, maxPacket;
};

class ConnectionCore : public MessageSink {
 public:
  ConnectionCore(std::unique_ptr<Transport> transport, AuthenticatedUser user);
  ~ConnectionCore() override;

  SshResult<> onMessage(ByteView payload, std::uint32_t sequence) override;

  Transport& transport() { return *transport_; }
  const AuthenticatedUser& authenticated() const { return user_; }
  ChannelState* channel(std::uint32_t localId);
  ChannelState& addChannel();
  void dropChannel(std::uint32_t localId);
  std::deque<PendingOpen>& pendingOpens() { return opens_; }
  // The peer's data was taken by the caller: give window back when half is used.
  void consumed(ChannelState& channel, std::size_t count);

 private:
  SshResult<> onChannelMessage(std::uint8_t type, ByteView payload);
  SshResult<> onOpenConfirmation(ChannelState& channel, ByteView payload);
  SshResult<> onOpenFailure(ChannelState& channel, ByteView payload);
  SshResult<> onWindowAdjust(ChannelState& channel, ByteView payload);
  SshResult<> onData(ChannelState& channel, std::uint8_t type, ByteView payload);
  SshResult<> onClose(ChannelState& channel, ByteView payload);
  SshResult<> onChannelRequest(ChannelState& channel, ByteView payload);
  SshResult<> onRequestReply(ChannelState& channel, std::uint8_t type, ByteView payload);

  std::unique_ptr<Transport> transport_;
  AuthenticatedUser user_;
  std::map<std::uint32_t, std::unique_ptr<ChannelState>> channels_;
  std::uint32_t nextId_ = 0;
  std::deque<PendingOpen> opens_;
};

// The channel that dial asked for behind the sign-in request.
struct EarlyChannel {
  std::string type;
  std::uint32_t id;
};

Bytes channelOpenMessage(std::string_view type, std::uint32_t id, ByteView extra);

// The caller's face of a connection whose sign-in has passed.
std::unique_ptr<Connection> makeConnection(std::shared_ptr<ConnectionCore> core,
                                           std::optional<EarlyChannel> early = std::nullopt);

}  // namespace quorvel::ssh
