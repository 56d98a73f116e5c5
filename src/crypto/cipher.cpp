/*
 * Wraps libgcrypt's cipher, MAC and hash contexts in owning objects and turns its error codes into
 * bool. A cipher or MAC starts empty, gets its context from open and then its key, and a cipher
 * also its IV or counter, before data passes through. One object owns a handle at a time: a move
 * leaves the source null, so each context is closed once.
 */
#include "crypto/cipher.hpp"

#include <gcrypt.h>

#include <utility>

namespace quorvel::crypto {
namespace {

gcry_cipher_hd_t cipherOf(void* handle) { return static_cast<gcry_cipher_hd_t>(handle); }
gcry_mac_hd_t macOf(void* handle) { return static_cast<gcry_mac_hd_t>(handle); }
gcry_md_hd_t mdOf(void* handle) { return static_cast<gcry_md_hd_t>(handle); }

}  // namespace

Cipher::Cipher(Cipher&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Cipher& Cipher::operator=(Cipher&& other) noexcept {
  // Without this test a self-move would close the context and then keep the dangling handle.
  if (this != &other) {
    if (handle_) gcry_cipher_close(cipherOf(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Cipher::~Cipher() {
  if (handle_) gcry_cipher_close(cipherOf(handle_));
}

bool Cipher::open(CipherKind kind) {
  // The member is cleared before the new context is requested, so a failed open leaves valid()
  // false instead of a closed handle behind. Reopening also drops the key and IV.
  if (handle_) gcry_cipher_close(cipherOf(std::exchange(handle_, nullptr)));
  // Both AES kinds share one algorithm and differ only in mode. ChaCha20 runs as a bare stream
  // cipher, so that context yields no tag.
  int algorithm = kind == CipherKind::chacha20 ? GCRY_CIPHER_CHACHA20 : GCRY_CIPHER_AES128;
  int mode = kind == CipherKind::aes128Ctr   ? GCRY_CIPHER_MODE_CTR
             : kind == CipherKind::aes128Gcm ? GCRY_CIPHER_MODE_GCM
                                             : GCRY_CIPHER_MODE_STREAM;
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, algorithm, mode, 0)) return false;
  handle_ = handle;
  return true;
}

bool Cipher::setKey(ByteView key) { return gcry_cipher_setkey(cipherOf(handle_), key.data(), key.size()) == 0; }

bool Cipher::setIv(ByteView iv) { return gcry_cipher_setiv(cipherOf(handle_), iv.data(), iv.size()) == 0; }

bool Cipher::setCounter(ByteView counter) {
  return gcry_cipher_setctr(cipherOf(handle_), counter.data(), counter.size()) == 0;
}

// In GCM mode this belongs after setIv and before the first encrypt or decrypt; libgcrypt refuses
// additional data once message data has been processed.
bool Cipher::authenticate(ByteView additional) {
  return gcry_cipher_authenticate(cipherOf(handle_), additional.data(), additional.size()) == 0;
}

bool Cipher::encrypt(std::span<std::uint8_t> data) {
  if (data.empty()) return true;
  // A null input of length 0 tells libgcrypt to work in place on the output buffer.
  return gcry_cipher_encrypt(cipherOf(handle_), data.data(), data.size(), nullptr, 0) == 0;
}

bool Cipher::decrypt(std::span<std::uint8_t> data) {
  if (data.empty()) return true;
  return gcry_cipher_decrypt(cipherOf(handle_), data.data(), data.size(), nullptr, 0) == 0;
}

// Hands out the computed tag and compares nothing, so a true result from decrypt does not by
// itself mean that the data was authentic.
bool Cipher::tag(std::span<std::uint8_t> out) {
  return gcry_cipher_gettag(cipherOf(handle_), out.data(), out.size()) == 0;
}

Mac::Mac(Mac&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Mac& Mac::operator=(Mac&& other) noexcept {
  if (this != &other) {
    if (handle_) gcry_mac_close(macOf(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Mac::~Mac() {
  if (handle_) gcry_mac_close(macOf(handle_));
}

bool Mac::open(MacKind kind) {
  if (handle_) gcry_mac_close(macOf(std::exchange(handle_, nullptr)));
  gcry_mac_hd_t handle = nullptr;
  int algorithm = kind == MacKind::hmacSha256 ? GCRY_MAC_HMAC_SHA256 : GCRY_MAC_POLY1305;
  if (gcry_mac_open(&handle, algorithm, 0, nullptr)) return false;
  handle_ = handle;
  return true;
}

bool Mac::setKey(ByteView key) { return gcry_mac_setkey(macOf(handle_), key.data(), key.size()) == 0; }

bool Mac::write(ByteView data) { return gcry_mac_write(macOf(handle_), data.data(), data.size()) == 0; }

bool Mac::finish(std::span<std::uint8_t> out) {
  std::size_t length = out.size();
  // libgcrypt shortens the code to a smaller buffer and lowers length for a larger one: 32 bytes
  // asked of Poly1305 come back as 16 and fail here.
  if (gcry_mac_read(macOf(handle_), out.data(), &length) || length != out.size()) return false;
  // The reset keeps the key, which suits HMAC; a Poly1305 key may serve one message only, so that
  // kind needs setKey before the next.
  return gcry_mac_reset(macOf(handle_)) == 0;
}

Sha256::Sha256() {
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, GCRY_MD_SHA256, 0) == 0) handle_ = handle;
}

Sha256::~Sha256() {
  if (handle_) gcry_md_close(mdOf(handle_));
}

void Sha256::write(ByteView data) {
  if (handle_) gcry_md_write(mdOf(handle_), data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  if (!handle_) return digest;
  // Reading finalizes the hash, and the result points into the context, hence the copy.
  const unsigned char* result = gcry_md_read(mdOf(handle_), GCRY_MD_SHA256);
  if (result) std::copy(result, result + digest.size(), digest.begin());
  return digest;
}

}  // namespace quorvel::crypto
