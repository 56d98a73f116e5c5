#pragma once
// User authentication (RFC 4252): the client signs with its ed25519 key, the
// server asks the caller's check and verifies the signature. Nothing but
// "publickey" with "ssh-ed25519" ever succeeds.
#include <optional>
#include <string>
#include <string_view>

#include "crypto/gcrypt.hpp"
#include "ssh/ssh.hpp"
#include "ssh/transport.hpp"

namespace quorvel::ssh {

struct AuthenticatedUser {
  std::string user;
  crypto::Ed25519Public key{};
};

// The client's sign-in request up to its signature, and the bytes that the
// signature covers once the session identifier is known.
Bytes userauthPrefix(std::string_view user, const crypto::Ed25519Key& key);
Bytes userauthSignedData(ByteView sessionId, ByteView prefix);

// Client role: signs in with the request made by userauthPrefix; a signature
// already made over userauthSignedData (during the handshake) is used as it
// is. The service request, the sign-in request and then behind (a message for
// the service, if not empty) go out together.
SshResult<> signInToServer(Transport& transport, Bytes prefix, const crypto::Ed25519Key& key,
                           std::optional<crypto::Ed25519Signature> signature = std::nullopt, ByteView behind = {});
// Server role: takes the client's sign-in requests until one passes the
// caller's check with a valid signature, or too many have failed.
SshResult<AuthenticatedUser> checkClientSignIn(Transport& transport, const AuthCheck& check);

}  // namespace quorvel::ssh
