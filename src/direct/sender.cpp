// The sender: one SSH session to a contact's receiver that delivers one
// stored message and accepts only a receipt naming this very message.
#include <algorithm>
#include <chrono>
#include <optional>

#include "direct/checks.hpp"
#include "direct/protocol.hpp"
#include "direct/peer.hpp"

namespace quorvel {
namespace {

const char* const kUnreachable = "Das Gerät ist auf Port 2343 nicht erreichbar.";
const char* const kNotPaired = "Die Gerätekennung stimmt nicht oder die gegenseitige Freigabe fehlt.";
const char* const kNoReceipt = "Keine eindeutige Empfangsquittung. Mit derselben Vorgangskennung erneut versuchen.";
const char* const kPeerFull =
    "Der Verlauf dieses Kontakts ist auf seinem Gerät voll; die Nachricht wurde dort nicht gespeichert.";

constexpr auto kConnectTime = std::chrono::seconds(10);
// How long a receipt's sender waits for the receiver's CHANNEL_CLOSE, which
// normally travels with the receipt.
constexpr auto kPeerCloseWait = std::chrono::seconds(2);
// Data texts from this size on are sent where they lie; a short document
// goes out in one piece.
constexpr std::size_t kDataInPlace = 64 * 1024;

}  // namespace

Result<> directPeer::exchange(const directContact& peer, const directWire& message, std::string_view hash) {
  return exchange(peer, [&] { return std::optional<Outgoing>(Outgoing{&message, hash}); });
}

Result<> directPeer::exchange(const directContact& peer, const std::function<std::optional<Outgoing>()>& ready) {
  auto hostKey = directKey(peer.ID);
  if (!hostKey) return std::unexpected(hostKey.error());
  if (!signer) return fail(kDirectUnavailable);

  auto endpoint = net::Endpoint::parse(peer.IP, kDirectPort);
  if (!endpoint) return fail(kUnreachable);
  auto socket = net::Socket::connect(*endpoint, net::after(kConnectTime));
  if (!socket) return fail(kUnreachable);

  auto link = std::make_shared<ssh::Breaker>();
  {
    std::lock_guard lock(mu);
    if (closed) return fail(kDirectUnavailable);
    active.insert(link);
  }
  struct Unregister {
    directPeer& peer;
    std::shared_ptr<ssh::Breaker> link;
    ~Unregister() {
      std::lock_guard lock(peer.mu);
      peer.active.erase(link);
    }
  } unregister{*this, link};

  const net::Deadline sessionEnd = net::after(kDirectSessionTime);
  socket->setDeadline(sessionEnd);
  ssh::ClientConfig config;
  config.breaker = link;
  config.user = std::string(kDirectUser);
  config.key = signer;
  config.pinnedHostKey = *hostKey;
  // The channel is asked for once the sign-in is confirmed: strict servers
  // (AsyncSSH, libssh) refuse or drop a channel request sent before, and a
  // retry on refusal would cost more than the round trip it saves.
  std::optional<Outgoing> outgoing;
  config.beforeSignIn = [&] {
    outgoing = ready();
    return outgoing.has_value();
  };
  auto dialed = ssh::dial(std::move(*socket), config);
  // A peer that refused what we spoke is not one that refused this device.
  if (!dialed) return fail(dialed.error().kind == ssh::FaultKind::protocol ? kDirectUnavailable : kNotPaired);
  const directWire& message = *outgoing->message;
  const std::string_view hash = outgoing->hash;
  ssh::Connection& connection = **dialed;
  struct Close {
    ssh::Connection& connection;
    ~Close() { connection.close(); }
  } closeConnection{connection};

  auto opened = connection.openChannel(kDirectChannelType);
  if (!opened) return fail(kDirectUnavailable);
  ssh::Channel& channel = **opened;
  struct CloseChannel {
    ssh::Channel& channel;
    ~CloseChannel() { channel.close(); }
  } closeChannel{channel};

  // The receipt is checked against the hash of the save or of these very
  // bytes. A clip's data text goes out where it lies, between the encoded
  // fields before and after it, not in a copy of the whole document.
  std::optional<EncodedParts> parts;
  if (message.Data.size() >= kDataInPlace) parts = directEncodeAround(message);
  std::string document = parts ? std::move(parts->head) : directEncode(message);
  std::string expected = !hash.empty() ? std::string(hash) : parts ? directHash(message) : directHashBytes(document);
  std::string after = parts ? std::string(parts->tail) + "\n" : std::string();
  if (!parts) document += '\n';
  if (!channel.write(asBytes(document)) || (parts && (!channel.write(asBytes(parts->data)) ||
                                                      !channel.write(asBytes(after)))))
    return fail(kDirectUnavailable);
  document = std::string();
  // From the end-of-file on the receiver may hold the message, even when the
  // connection breaks before this call returns: only the receipt tells, and
  // the answer is to retry with the same token.
  if (!channel.closeWrite()) return fail(kNoReceipt);

  directReceipt receipt;
  if (!directDecode(channel, receipt) || receipt.ID != message.ID || receipt.Hash != expected)
    return fail(kNoReceipt);
  // The receiver refused this very message because its thread is full.
  if (!receipt.OK) return fail(kPeerFull);
  // The receipt and the receiver's end-of-file are in. Its CHANNEL_CLOSE
  // comes right behind them; once it is in, the receiver sends nothing more,
  // so CHANNEL_CLOSE and DISCONNECT from here end the connection cleanly
  // without waiting for its hang-up. A packet of the receiver's that arrived
  // after our socket closed would reset the connection before the receiver
  // read our goodbye.
  connection.setDeadline(std::min(sessionEnd, net::after(kPeerCloseWait)));
  (void)channel.peerClosed();
  connection.setDeadline(sessionEnd);
  channel.close();
  connection.closeNow();
  return {};
}

}  // namespace quorvel
