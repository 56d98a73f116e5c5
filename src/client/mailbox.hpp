#pragma once
// The mailbox route: every mailbox action is one short SSH exchange with the
// mailbox server, pinned to its host key and signed in with the device key.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/gcrypt.hpp"
#include "direct/wire.hpp"

namespace quorvel::ssh {
class Breaker;
}

namespace quorvel {

// The mailbox server's address and pinned host key, fixed at build time
// (mailbox_settings.cpp; a program may link its own definitions instead).
extern const char* const kMailboxEndpoint;
extern const char* const kMailboxHostKey;

inline constexpr const char* kMailboxUser = "orlix";
inline constexpr const char* kMailboxChannel = "quorvel-messenger-v1";
// A reply carries at most one clip message ("media"), as a direct document does.
inline constexpr std::size_t kMailboxReplyLimit = kDirectDocumentLimit;

struct MailboxTimeouts {
  std::chrono::milliseconds connect{7'000};
  std::chrono::milliseconds handshake{16'000};  // from the standing TCP connection to the open channel
  std::chrono::milliseconds transfer{170'000};  // from the open channel to the whole reply
};

// The exchanges in progress, so that the end of the program can break them
// all at once instead of waiting for a server that does not answer.
class MailboxExchanges {
 public:
  // Breaks every exchange in progress; every later one fails before it
  // reaches the network. Safe from any thread and more than once.
  void stop();

  // For exchange(): the breaker of one more exchange, or nothing once stopped.
  std::shared_ptr<ssh::Breaker> enter();
  void leave(const std::shared_ptr<ssh::Breaker>& breaker);
  const std::atomic<bool>& stopped() const { return stopped_; }

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<ssh::Breaker>> open_;
  std::atomic<bool> stopped_{false};
};

// How far a failed exchange got: before any byte of the request was written
// the server cannot have acted on it; from the first byte on it may have.
enum class MailboxStage { beforeRequest, requestWritten };

struct MailboxFault {
  Fault fault;
  MailboxStage stage;
};

// One action: the request bytes go to the server as they are, the reply
// object comes back. Blocks until every layer is closed again. With
// exchanges given, it counts as one of them while it runs.
std::expected<json::Object, MailboxFault> exchange(std::string_view endpoint, std::string_view hostKey,
                                                   const crypto::Ed25519Key& signer, std::string_view request,
                                                   const MailboxTimeouts& timeouts = {},
                                                   MailboxExchanges* exchanges = nullptr);

// The pinned host key from its setting: SSH wire form of an ssh-ed25519 key,
// standard base64. Faults carry the user's sentence.
Result<crypto::Ed25519Public> mailboxHostKey(std::string_view text);

// "1.2.3.4:2342" or "[::1]:2342" with a numeric address and no zone.
Result<std::pair<std::string, std::uint16_t>> splitEndpoint(std::string_view endpoint);

}  // namespace quorvel
