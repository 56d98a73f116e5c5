#include "direct/peer.hpp"

#include "platform/files.hpp"

namespace quorvel {

std::unique_ptr<directPeer> directPeer::newDirect(const std::string& profileDir, const crypto::Ed25519Key* signer) {
  std::unique_ptr<directPeer> peer(new directPeer());
  peer->dir = platform::joinPath(profileDir, "direct");
  peer->signer = signer;
  if (!signer) peer->initErr = Fault{kDirectUnavailable};
  return peer;
}

Result<json::Object> directPeer::call(const json::Object&) {
  // The direct route is not wired in yet; every direct action says so.
  return fail(kDirectUnavailable);
}

void directPeer::close() {
  std::lock_guard lock(mu);
  closed = true;
}

}  // namespace quorvel
