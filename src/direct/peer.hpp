#pragma once
// The direct route's engine: one per process, made at start-up and closed
// once on the way out.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/gcrypt.hpp"

namespace quorvel {

// Given for every direct failure that has no message of its own.
inline constexpr const char* kDirectUnavailable = "Die direkte Verbindung oder private Ablage ist nicht verfügbar.";

class directPeer {
 public:
  // Never fails: a failure of its own is kept for the direct actions.
  static std::unique_ptr<directPeer> newDirect(const std::string& profileDir, const crypto::Ed25519Key* signer);

  // Runs one "direct_" action of the page.
  Result<json::Object> call(const json::Object& request);

  // Stops the receiver, breaks every open direct connection and waits until
  // the receiver's tasks have ended. Safe to call more than once.
  void close();

 private:
  directPeer() = default;

  std::mutex mu;
  std::string dir;
  const crypto::Ed25519Key* signer = nullptr;
  bool closed = false;
  std::optional<Fault> initErr;
};

}  // namespace quorvel
