#pragma once
// User authentication (RFC 4252): the client signs with its ed25519 key, the
// server asks the caller's check and verifies the signature. Nothing but
// "publickey" with "ssh-ed25519" ever succeeds.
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

SshResult<> authenticateAsClient(Transport& transport, std::string_view user, const crypto::Ed25519Key& key);
SshResult<AuthenticatedUser> authenticateClient(Transport& transport, const AuthCheck& check);

}  // namespace quorvel::ssh
