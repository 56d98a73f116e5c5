#include "crypto/gcrypt.hpp"

#include <gcrypt.h>

#include <cstdarg>
#include <cstring>
#include <map>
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

using SexpHandle = std::shared_ptr<void>;

SexpHandle ownSexp(gcry_sexp_t value) {
  return SexpHandle(value, [](void* p) { gcry_sexp_release(static_cast<gcry_sexp_t>(p)); });
}

gcry_sexp_t sexpOf(const SexpHandle& handle) { return static_cast<gcry_sexp_t>(handle.get()); }

// An Edwards point as libgcrypt's uncompressed form: 0x04, then x and y as
// 32-byte big-endian numbers. A key given this way is not decoded again.
constexpr std::size_t kCoordinate = 32;
using UncompressedPoint = std::array<std::uint8_t, 1 + 2 * kCoordinate>;

bool writeCoordinate(gcry_mpi_t value, std::uint8_t* out) {
  std::size_t length = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &length, value) || length > kCoordinate) return false;
  std::memset(out, 0, kCoordinate - length);
  return gcry_mpi_print(GCRYMPI_FMT_USG, out + (kCoordinate - length), length, nullptr, value) == 0;
}

// libgcrypt 1.10 aborts the process inside its curve arithmetic on a point
// with a coordinate below 2^192 (for a public key read from outside, say one
// whose y is 2): such keys are refused before any arithmetic touches them.
// A real key has one with a chance of about 2^-63.
constexpr unsigned int kSmallestCoordinateBits = 193;

// The point "q" of a key's curve context, uncompressed; with compressed
// (the RFC 8032 encoding of the key) also that form. Fails for a point that
// is not on the curve or that libgcrypt cannot safely compute with.
bool pointOf(gcry_sexp_t key, UncompressedPoint& uncompressed, Ed25519Public* compressed) {
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, key, nullptr)) return false;
  bool ok = true;
  if (compressed) {
    gcry_mpi_t encoded = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
    unsigned int bits = 0;
    const void* data = encoded ? gcry_mpi_get_opaque(encoded, &bits) : nullptr;
    ok = data && bits == 8 * compressed->size();
    if (ok) std::memcpy(compressed->data(), data, compressed->size());
    gcry_mpi_release(encoded);
  }
  gcry_mpi_point_t point = ok ? gcry_mpi_ec_get_point("q", context, 1) : nullptr;
  gcry_mpi_t x = gcry_mpi_new(0), y = gcry_mpi_new(0), z = gcry_mpi_new(0);
  ok = point != nullptr;
  if (ok) {
    // A decoded key comes with z = 1 and is read without arithmetic; one
    // derived from a seed is made affine first.
    gcry_mpi_point_get(x, y, z, point);
    if (gcry_mpi_cmp_ui(z, 1) != 0) ok = gcry_mpi_ec_get_affine(x, y, point, context) == 0;
  }
  ok = ok && gcry_mpi_get_nbits(x) >= kSmallestCoordinateBits && gcry_mpi_get_nbits(y) >= kSmallestCoordinateBits;
  ok = ok && gcry_mpi_ec_curve_point(point, context);
  uncompressed[0] = 0x04;
  ok = ok && writeCoordinate(x, uncompressed.data() + 1) && writeCoordinate(y, uncompressed.data() + 1 + kCoordinate);
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  gcry_mpi_release(z);
  gcry_mpi_point_release(point);
  gcry_ctx_release(context);
  return ok;
}

// The seed goes through libgcrypt's secure memory, so that the expressions
// built from it live there too and are wiped when released.
SexpHandle signingKey(const Ed25519Seed& seed, Ed25519Public& publicKey) {
  std::unique_ptr<void, void (*)(void*)> secret(gcry_malloc_secure(seed.size()), gcry_free);
  if (!secret) return nullptr;
  std::memcpy(secret.get(), seed.data(), seed.size());
  const int size = static_cast<int>(seed.size());
  Sexp bare;
  if (gcry_sexp_build(&bare.value, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", size,
                      secret.get()))
    return nullptr;
  UncompressedPoint point{};
  if (!pointOf(bare.value, point, &publicKey)) return nullptr;
  gcry_sexp_t full = nullptr;
  if (gcry_sexp_build(&full, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)(q %b)))", size,
                      secret.get(), static_cast<int>(point.size()), point.data()))
    return nullptr;
  return ownSexp(full);
}

// Parsed public keys of recent peers. A key that does not decode to a point
// of the curve is never kept; verifying with it fails.
class PublicKeyCache {
 public:
  SexpHandle get(const Ed25519Public& key) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = keys_.find(key); found != keys_.end()) return found->second;
    }
    SexpHandle parsed = parse(key);
    if (!parsed) return nullptr;
    std::lock_guard lock(mutex_);
    if (keys_.size() >= kCapacity) keys_.clear();
    keys_.emplace(key, parsed);
    return parsed;
  }

 private:
  static constexpr std::size_t kCapacity = 256;

  static SexpHandle parse(const Ed25519Public& key) {
    Sexp compressed;
    if (gcry_sexp_build(&compressed.value, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                        static_cast<int>(key.size()), key.data()))
      return nullptr;
    UncompressedPoint point{};
    if (!pointOf(compressed.value, point, nullptr)) return nullptr;
    gcry_sexp_t full = nullptr;
    if (gcry_sexp_build(&full, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                        static_cast<int>(point.size()), point.data()))
      return nullptr;
    return ownSexp(full);
  }

  std::mutex mutex_;
  std::map<Ed25519Public, SexpHandle> keys_;
};

PublicKeyCache& publicKeys() {
  static PublicKeyCache cache;
  return cache;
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
  Ed25519Key key;
  key.handle_ = signingKey(seed, key.public_);
  if (!key.handle_) return fail(kCryptoFault);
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

Ed25519Key::~Ed25519Key() { wipe(seed_.data(), seed_.size()); }

Result<Ed25519Signature> Ed25519Key::sign(ByteView message) const {
  Sexp data, signature;
  if (!handle_) return fail(kCryptoFault);
  if (gcry_sexp_build(&data.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()))
    return fail(kCryptoFault);
  if (gcry_pk_sign(&signature.value, data.value, sexpOf(handle_))) return fail(kCryptoFault);
  Ed25519Signature result{};
  if (!extractFixed(signature.value, "r", result.data(), 32) ||
      !extractFixed(signature.value, "s", result.data() + 32, 32))
    return fail(kCryptoFault);
  return result;
}

bool ed25519Verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature) {
  if (!init()) return false;
  SexpHandle publicKey = publicKeys().get(key);
  if (!publicKey) return false;
  Sexp data, sig;
  if (gcry_sexp_build(&data.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()))
    return false;
  if (gcry_sexp_build(&sig.value, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  return gcry_pk_verify(sig.value, data.value, sexpOf(publicKey)) == 0;
}

}  // namespace quorvel::crypto
