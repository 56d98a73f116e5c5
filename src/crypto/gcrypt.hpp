#pragma once
// Library start, strong random bytes and SHA-256 (libgcrypt), and Ed25519
// keys from a 32-byte seed with their signatures (libsodium, curves.cpp).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace quorvel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// What the user reads when one of the libraries refuses its work.
inline constexpr const char* kCryptoFault = "Kryptografie nicht verfügbar.";

// Starts libgcrypt and libsodium once per process; safe to call from several
// threads.
Result<> init();

Result<> randomBytes(std::span<std::uint8_t> out);

Sha256Digest sha256(ByteView data);
// SHA-256 of the pieces laid end to end, without joining them first.
Sha256Digest sha256(std::initializer_list<std::string_view> pieces);

// An Ed25519 private key held as its RFC 8032 seed with the derived public key.
class Ed25519Key {
 public:
  static Result<Ed25519Key> fromSeed(const Ed25519Seed& seed);
  static Result<Ed25519Key> generate();

  Ed25519Key(const Ed25519Key&) = default;
  Ed25519Key& operator=(const Ed25519Key&) = default;
  ~Ed25519Key();

  const Ed25519Seed& seed() const { return seed_; }
  const Ed25519Public& publicKey() const { return public_; }
  Result<Ed25519Signature> sign(ByteView message) const;

 private:
  Ed25519Key() = default;
  Ed25519Seed seed_{};
  Ed25519Public public_{};
  // libsodium's signing key: the seed followed by the public key.
  std::array<std::uint8_t, 64> secret_{};
};

// RFC 8032 verification; also refuses a key or an R of small order and an S
// that is not reduced, as libsodium does.
bool ed25519Verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature);

}  // namespace quorvel::crypto
