#pragma once
// The one client record of the process, made once at start-up and shared by
// every request task. dir, key, signer and peer never change after serving
// starts and are read without a lock.
#include <memory>
#include <mutex>
#include <string>

#include "client/mailbox.hpp"
#include "crypto/gcrypt.hpp"
#include "direct/peer.hpp"

namespace quorvel {

struct clientState {
  std::string dir;                   // the profile folder
  std::string key;                   // the device ID
  const crypto::Ed25519Key* signer;  // the device signer
  std::unique_ptr<directPeer> peer;  // the only reference to the direct peer
  std::mutex cacheLock;              // serialises the mailbox contact cache
  MailboxExchanges exchanges;        // the mailbox exchanges in progress
};

}  // namespace quorvel
