#include "crypto/gcrypt.hpp"

#include <gcrypt.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace quorvel::crypto {
namespace {

constexpr const char* kMinimumVersion = "1.9.0";
const char* const kCryptoFault = "Kryptografie nicht verfügbar.";

// Owns one S-expression.
struct Sexp {
  gcry_sexp_t value = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(value); }
};

// Copies the data of the named element of an S-expression, right-aligned in
// out, so that a value with stripped leading zeros still fills it.
bool extractFixed(gcry_sexp_t from, const char* name, std::uint8_t* out, std::size_t size) {
  Sexp element;
  element.value = gcry_sexp_find_token(from, name, 0);
  if (!element.value) return false;
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(element.value, 1, &length);
  if (!data || length > size) return false;
  std::memset(out, 0, size - length);
  std::memcpy(out + (size - length), data, length);
  return true;
}

Result<Ed25519Public> derivePublic(const Ed25519Seed& seed) {
  Sexp key;
  if (gcry_sexp_build(&key.value, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(seed.size()), seed.data()))
    return fail(kCryptoFault);
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, key.value, nullptr)) return fail(kCryptoFault);
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  if (!point) return fail(kCryptoFault);
  unsigned int bits = 0;
  const void* data = gcry_mpi_get_opaque(point, &bits);
  Ed25519Public result{};
  bool ok = data && bits == 8 * result.size();
  if (ok) std::memcpy(result.data(), data, result.size());
  gcry_mpi_release(point);
  if (!ok) return fail(kCryptoFault);
  return result;
}

// libgcrypt's own notes (on Windows its entropy gatherer asks for disk
// statistics) would reach standard error; the program logs nothing.
void dropLibraryLog(void*, int, const char*, va_list) {}

}  // namespace

Result<> init() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    gcry_set_log_handler(dropLibraryLog, nullptr);
    if (!gcry_check_version(kMinimumVersion)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 1 << 16, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ready = true;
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
  std::memcpy(digest.data(), gcry_md_read(hash, GCRY_MD_SHA256), digest.size());
  gcry_md_close(hash);
  return digest;
}

Result<Ed25519Key> Ed25519Key::fromSeed(const Ed25519Seed& seed) {
  if (auto ready = init(); !ready) return std::unexpected(ready.error());
  auto derived = derivePublic(seed);
  if (!derived) return std::unexpected(derived.error());
  Ed25519Key key;
  key.seed_ = seed;
  key.public_ = *derived;
  return key;
}

Result<Ed25519Key> Ed25519Key::generate() {
  Ed25519Seed seed{};
  if (auto random = randomBytes(seed); !random) return std::unexpected(random.error());
  auto key = fromSeed(seed);
  wipe(seed.data(), seed.size());
  return key;
}

Ed25519Key::~Ed25519Key() { wipe(seed_.data(), seed_.size()); }

Result<Ed25519Signature> Ed25519Key::sign(ByteView message) const {
  Sexp key, data, signature;
  if (gcry_sexp_build(&key.value, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)(q %b)))",
                      static_cast<int>(seed_.size()), seed_.data(), static_cast<int>(public_.size()),
                      public_.data()))
    return fail(kCryptoFault);
  if (gcry_sexp_build(&data.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()))
    return fail(kCryptoFault);
  if (gcry_pk_sign(&signature.value, data.value, key.value)) return fail(kCryptoFault);
  Ed25519Signature result{};
  if (!extractFixed(signature.value, "r", result.data(), 32) ||
      !extractFixed(signature.value, "s", result.data() + 32, 32))
    return fail(kCryptoFault);
  return result;
}

bool ed25519Verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature) {
  if (!init()) return false;
  Sexp publicKey, data, sig;
  if (gcry_sexp_build(&publicKey.value, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(key.size()), key.data()))
    return false;
  if (gcry_sexp_build(&data.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()))
    return false;
  if (gcry_sexp_build(&sig.value, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  return gcry_pk_verify(sig.value, data.value, publicKey.value) == 0;
}

}  // namespace quorvel::crypto
