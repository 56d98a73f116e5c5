/*
 * Starts libgcrypt and libsodium once per process and provides random bytes and SHA-256 from
 * libgcrypt. The outcome of the start is remembered, so after a failure later calls report the
 * fault without a retry. Hashing takes one buffer, or several pieces fed in turn to one context.
 */
#include "crypto/gcrypt.hpp"

#include <gcrypt.h>
#include <sodium.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace quorvel::crypto {
namespace {

constexpr const char* kMinimumVersion = "1.9.0";

// libgcrypt's own notes (on Windows its entropy gatherer asks for disk
// statistics) would reach standard error; the program logs nothing.
void dropLibraryLog(void*, int, const char*, va_list) {}

}  // namespace

Result<> init() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    gcry_set_log_handler(dropLibraryLog, nullptr);
    // This call also initializes libgcrypt, so it precedes the control calls.
    if (!gcry_check_version(kMinimumVersion)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 1 << 16, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    // sodium_init returns 1 when it had already run, which counts as success.
    ready = sodium_init() >= 0;
  });
  if (!ready) return fail(kCryptoFault);
  return {};
}

Result<> randomBytes(std::span<std::uint8_t> out) {
  if (auto ready = init(); !ready) return ready;
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

Sha256Digest sha256(std::initializer_list<std::string_view> pieces) {
  Sha256Digest digest{};
  gcry_md_hd_t hash = nullptr;
  if (gcry_md_open(&hash, GCRY_MD_SHA256, 0)) return digest;
  for (std::string_view piece : pieces) gcry_md_write(hash, piece.data(), piece.size());
  // The result belongs to the context and must be copied before the close.
  std::memcpy(digest.data(), gcry_md_read(hash, GCRY_MD_SHA256), digest.size());
  gcry_md_close(hash);
  return digest;
}

}  // namespace quorvel::crypto
