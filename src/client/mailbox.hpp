#pragma once
// The mailbox route: every mailbox action is one SSH exchange with the
// mailbox server.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/gcrypt.hpp"

namespace quorvel {

// The mailbox server's address and pinned host key, fixed at build time.
inline constexpr const char* kMailboxEndpoint = QUORVEL_MAILBOX_ENDPOINT;
inline constexpr const char* kMailboxHostKey = QUORVEL_MAILBOX_HOSTKEY;

Result<json::Object> exchange(std::string_view endpoint, std::string_view hostKey, const crypto::Ed25519Key& signer,
                              std::string_view request);

}  // namespace quorvel
