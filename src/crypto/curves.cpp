// Curve25519 and Ed25519 from libsodium, whose dedicated field arithmetic
// does a key exchange or a signature in a fraction of libgcrypt's time; the
// symmetric ciphers, MACs, hashes and the random source stay with libgcrypt.
#include <sodium.h>

#include "crypto/cipher.hpp"
#include "crypto/gcrypt.hpp"

namespace quorvel::crypto {
namespace {

static_assert(crypto_sign_ed25519_SEEDBYTES == sizeof(Ed25519Seed));
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == sizeof(Ed25519Public));
static_assert(crypto_sign_ed25519_BYTES == sizeof(Ed25519Signature));
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == 64);
static_assert(crypto_scalarmult_curve25519_BYTES == sizeof(X25519Key));
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == sizeof(X25519Key));

}  // namespace

Result<Ed25519Key> Ed25519Key::fromSeed(const Ed25519Seed& seed) {
  if (auto ready = init(); !ready) return std::unexpected(ready.error());
  Ed25519Key key;
  if (crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), seed.data()) != 0)
    return fail(kCryptoFault);
  key.seed_ = seed;
  return key;
}

Result<Ed25519Key> Ed25519Key::generate() {
  Ed25519Seed seed{};
  if (auto random = randomBytes(seed); !random) return std::unexpected(random.error());
  auto key = fromSeed(seed);
  wipe(seed.data(), seed.size());
  return key;
}

Ed25519Key::~Ed25519Key() {
  wipe(seed_.data(), seed_.size());
  wipe(secret_.data(), secret_.size());
}

Result<Ed25519Signature> Ed25519Key::sign(ByteView message) const {
  Ed25519Signature signature{};
  if (crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data()) != 0)
    return fail(kCryptoFault);
  return signature;
}

bool ed25519Verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature) {
  if (!init()) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

// libsodium clamps the scalar as RFC 7748 asks and fails when the result is
// all zero (a point of small order), which the key exchange must refuse.
bool x25519(const X25519Key& scalar, const X25519Key& point, X25519Key& out) {
  if (!init()) return false;
  return crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) == 0;
}

bool x25519Base(const X25519Key& scalar, X25519Key& out) {
  if (!init()) return false;
  return crypto_scalarmult_curve25519_base(out.data(), scalar.data()) == 0;
}

}  // namespace quorvel::crypto
