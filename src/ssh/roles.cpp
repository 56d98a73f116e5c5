// The two ways a connection begins: dial for the client role, serve for the
// server role. Each runs the handshake and the sign-in on the transport, then
// hands the transport to the connection protocol.
#include "ssh/auth.hpp"
#include "ssh/connection.hpp"
#include "ssh/faults.hpp"

namespace quorvel::ssh {

SshResult<std::unique_ptr<Connection>> dial(net::Socket socket, const ClientConfig& config) {
  if (!config.key) return failWith(FaultKind::authentication);
  TransportSettings settings;
  settings.role = Role::client;
  settings.algorithms = config.algorithms;
  settings.pinnedHostKey = config.pinnedHostKey;
  settings.breaker = config.breaker;
  // The sign-in signature is made while the server's host key signature is
  // checked; it is sent only once that check passed.
  Bytes prefix = userauthPrefix(config.user, *config.key);
  std::optional<crypto::Ed25519Signature> early;
  settings.whileHostKeyChecked = [&](ByteView sessionId) {
    if (auto made = config.key->sign(userauthSignedData(sessionId, prefix))) early = *made;
  };
  auto transport = std::make_unique<Transport>(std::move(socket), std::move(settings));
  if (auto shaken = transport->handshake(); !shaken) return std::unexpected(shaken.error());
  if (config.beforeSignIn && !config.beforeSignIn())
    return transport->fail(faultOf(FaultKind::broken), disconnectReason::byApplication);
  // A new connection's first channel gets the first local number.
  constexpr std::uint32_t kFirstChannelId = 0;
  Bytes open;
  if (!config.firstChannel.empty()) {
    if (config.firstChannel.size() > kMaxRequestData) return failWith(FaultKind::limit);
    open = channelOpenMessage(config.firstChannel, kFirstChannelId, {});
  }
  if (auto signedIn = signInToServer(*transport, std::move(prefix), *config.key, early, open); !signedIn)
    return std::unexpected(signedIn.error());
  // Its answer may be the next packet, so the channel exists before anything
  // is read again.
  auto core = std::make_shared<ConnectionCore>(std::move(transport), AuthenticatedUser{config.user, config.key->publicKey()});
  std::optional<EarlyChannel> earlyChannel;
  if (!open.empty()) {
    if (core->addChannel().localId != kFirstChannelId) return failWith(FaultKind::protocol);
    earlyChannel = EarlyChannel{config.firstChannel, kFirstChannelId};
  }
  return makeConnection(std::move(core), std::move(earlyChannel));
}

SshResult<std::unique_ptr<Connection>> serve(net::Socket socket, const ServerConfig& config) {
  if (!config.hostKey) return failWith(FaultKind::protocol);
  TransportSettings settings;
  settings.role = Role::server;
  settings.algorithms = config.algorithms;
  settings.hostKey = config.hostKey;
  settings.breaker = config.breaker;
  auto transport = std::make_unique<Transport>(std::move(socket), std::move(settings));
  if (auto shaken = transport->handshake(); !shaken) return std::unexpected(shaken.error());
  auto user = checkClientSignIn(*transport, config.authCheck);
  if (!user) return std::unexpected(user.error());
  auto core = std::make_shared<ConnectionCore>(std::move(transport), std::move(*user));
  return makeConnection(std::move(core));
}

}  // namespace quorvel::ssh
