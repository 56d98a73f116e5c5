#pragma once
// RAII handles over libgcrypt's symmetric primitives for the SSH transport:
// AES-128 in CTR and GCM mode, ChaCha20, Poly1305, HMAC-SHA-256 and
// incremental SHA-256, and X25519 from libsodium (curves.cpp). libgcrypt
// wipes a handle's key state when it is closed.
// Free of std::expected on purpose: the packet decoders that use these
// handles are also compiled by the fuzzing compiler.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"

namespace quorvel::crypto {

enum class CipherKind { aes128Ctr, aes128Gcm, chacha20 };

// One cipher context. Every operation returns false when libgcrypt refuses it.
class Cipher {
 public:
  Cipher() = default;
  Cipher(Cipher&& other) noexcept;
  Cipher& operator=(Cipher&& other) noexcept;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher();

  bool open(CipherKind kind);
  bool valid() const { return handle_ != nullptr; }
  bool setKey(ByteView key);
  bool setIv(ByteView iv);
  bool setCounter(ByteView counter);  // CTR mode: the full counter block
  bool authenticate(ByteView additional);
  bool encrypt(std::span<std::uint8_t> data);  // in place
  bool decrypt(std::span<std::uint8_t> data);  // in place
  bool tag(std::span<std::uint8_t> out);

 private:
  void* handle_ = nullptr;
};

enum class MacKind { hmacSha256, poly1305 };

class Mac {
 public:
  Mac() = default;
  Mac(Mac&& other) noexcept;
  Mac& operator=(Mac&& other) noexcept;
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  ~Mac();

  bool open(MacKind kind);
  bool valid() const { return handle_ != nullptr; }
  bool setKey(ByteView key);  // also starts a fresh computation
  bool write(ByteView data);
  // Writes the code to out (its size is the code length) and starts over
  // with the same key.
  bool finish(std::span<std::uint8_t> out);

 private:
  void* handle_ = nullptr;
};

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  bool valid() const { return handle_ != nullptr; }
  void write(ByteView data);
  std::array<std::uint8_t, 32> finish();  // the handle is spent afterwards

 private:
  void* handle_ = nullptr;
};

using X25519Key = std::array<std::uint8_t, 32>;

// RFC 7748 X25519: scalar (clamped inside) times the u-coordinate point;
// false for a result of all zeros.
bool x25519(const X25519Key& scalar, const X25519Key& point, X25519Key& out);
bool x25519Base(const X25519Key& scalar, X25519Key& out);

}  // namespace quorvel::crypto
