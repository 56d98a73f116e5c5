#include "ssh/auth.hpp"

#include "ssh/faults.hpp"
#include "ssh/messages.hpp"
#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

constexpr std::string_view kUserauthService = "ssh-userauth";
constexpr std::string_view kConnectionService = "ssh-connection";
constexpr std::string_view kPublickey = "publickey";
// Refused attempts before the server gives up, as OpenSSH's MaxAuthTries.
constexpr int kMaxAuthFailures = 6;
// All requests, queries and "none" included, so that no client loops forever.
constexpr int kMaxAuthRequests = 32;
// Banners and EXT_INFO messages a client skips while it waits for an answer;
// more than this is a server that never answers.
constexpr int kMaxBannersAndExtInfo = 16;

}  // namespace

Bytes userauthSignedData(ByteView sessionId, ByteView prefix) {
  Bytes data;
  Writer(data).string(sessionId).raw(prefix);
  return data;
}

Bytes userauthPrefix(std::string_view user, const crypto::Ed25519Key& key) {
  Bytes blob = ed25519KeyBlob(key.publicKey());
  Bytes prefix;
  Writer(prefix).byte(msg::userauthRequest).string(user).string(kConnectionService).string(kPublickey)
      .boolean(true).string(kEd25519).string(blob);
  return prefix;
}

SshResult<> signInToServer(Transport& transport, Bytes prefix, const crypto::Ed25519Key& key,
                           std::optional<crypto::Ed25519Signature> signature, ByteView behind) {
  // The signed request goes out at once, without asking first whether the
  // key would do: the server learns nothing more that way. It follows the
  // service request without waiting for the answer; the server takes them
  // in order.
  if (!signature) {
    auto made = key.sign(userauthSignedData(transport.sessionId(), prefix));
    if (!made) return transport.fail(faultOf(FaultKind::authentication), disconnectReason::byApplication);
    signature = *made;
  }
  Bytes request;
  Writer(request).byte(msg::serviceRequest).string(kUserauthService);
  transport.send(request);
  Writer(prefix).string(ed25519SignatureBlob(*signature));
  transport.send(prefix);
  // The server reads what follows only once it has answered the request: a
  // refused sign-in is reported as such before anything else matters.
  transport.send(behind);

  for (int skipped = 0;; ++skipped) {
    auto reply = transport.readMessage();
    if (!reply) return std::unexpected(reply.error());
    if ((*reply)[0] == msg::extInfo && skipped < kMaxBannersAndExtInfo) continue;
    auto service = parseServiceName(*reply);
    if ((*reply)[0] != msg::serviceAccept || service != kUserauthService)
      return transport.fail(faultOf(FaultKind::protocol), disconnectReason::protocolError);
    break;
  }

  for (int banners = 0;;) {
    auto reply = transport.readMessage();
    if (!reply) return std::unexpected(reply.error());
    std::uint8_t type = (*reply)[0];
    if (type == msg::userauthSuccess) return {};
    if (type == msg::userauthFailure)
      return transport.fail(faultOf(FaultKind::authentication), disconnectReason::byApplication);
    if ((type == msg::userauthBanner || type == msg::extInfo) && ++banners <= kMaxBannersAndExtInfo) continue;
    return transport.fail(faultOf(FaultKind::protocol), disconnectReason::protocolError);
  }
}

SshResult<AuthenticatedUser> checkClientSignIn(Transport& transport, const AuthCheck& check) {
  auto first = transport.readMessage();
  if (!first) return std::unexpected(first.error());
  auto service = parseServiceName(*first);
  if ((*first)[0] != msg::serviceRequest || service != kUserauthService)
    return transport.fail(faultOf(FaultKind::protocol), disconnectReason::serviceNotAvailable);
  Bytes accept;
  Writer(accept).byte(msg::serviceAccept).string(kUserauthService);
  transport.send(accept);

  Bytes failure;
  Writer(failure).byte(msg::userauthFailure).string(kPublickey).boolean(false);
  int failures = 0;
  for (int requests = 0; requests < kMaxAuthRequests; ++requests) {
    auto message = transport.readMessage();
    if (!message) return std::unexpected(message.error());
    auto request = parseUserauthRequest(*message);
    if (!request) return transport.fail(faultOf(FaultKind::protocol), disconnectReason::protocolError);

    std::optional<crypto::Ed25519Public> key;
    if (request->method == kPublickey && request->service == kConnectionService && request->algorithm == kEd25519)
      key = parseEd25519Key(request->keyBlob);
    // The caller's check decides which keys may sign in; only those keys'
    // signatures are verified.
    if (key && check && check(request->user, *key)) {
      if (!request->hasSignature) {
        Bytes ok;
        Writer(ok).byte(msg::userauthPkOk).string(request->algorithm).string(request->keyBlob);
        transport.send(ok);
        continue;
      }
      auto signature = parseEd25519Signature(request->signature);
      ByteView prefix = ByteView(*message).first(request->signedPrefix);
      if (signature && crypto::ed25519Verify(*key, userauthSignedData(transport.sessionId(), prefix), *signature)) {
        const std::uint8_t success[] = {msg::userauthSuccess};
        transport.send(success);
        if (auto sent = transport.flush(); !sent) return std::unexpected(sent.error());
        return AuthenticatedUser{std::string(request->user), *key};
      }
    }
    transport.send(failure);
    if (request->method != "none" && ++failures >= kMaxAuthFailures) break;
  }
  return transport.fail(faultOf(FaultKind::authentication), disconnectReason::noMoreAuthMethods);
}

}  // namespace quorvel::ssh
