#pragma once
// The binary packet protocol (RFC 4253 section 6) for one direction: framing,
// padding, encryption and MAC. Packets are sealed and opened in place in the
// transport's buffers, so the hot path copies nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.hpp"
#include "crypto/cipher.hpp"

namespace quorvel::ssh {

// OpenSSH's bound on a whole packet; RFC 4253 asks for at least 35000.
constexpr std::size_t kMaxPacketLength = 256 * 1024;
constexpr std::size_t kMinPaddingLength = 4;
constexpr std::size_t kPacketHeader = 5;  // packet_length and padding_length
constexpr std::size_t kMaxMacLength = 32;
// The largest buffer a packet can need, with its MAC or tag.
constexpr std::size_t kMaxWirePacket = 4 + kMaxPacketLength + kMaxMacLength;

enum class CipherId { none, aes128Gcm, chacha20Poly1305, aes128Ctr };
enum class MacId { none, hmacSha256, hmacSha256Etm };

struct CipherSuite {
  std::string_view name;
  CipherId id;
  std::size_t keySize;
  std::size_t ivSize;
  bool aead;  // carries its own tag; no MAC is negotiated
};

struct MacAlgorithm {
  std::string_view name;
  MacId id;
  std::size_t keySize;
};

const CipherSuite* findCipher(std::string_view name);
const MacAlgorithm* findMac(std::string_view name);

// The derived keys of one direction; wiped when dropped.
struct DirectionKeys {
  CipherId cipher = CipherId::none;
  MacId mac = MacId::none;
  Bytes key, iv, macKey;

  DirectionKeys() = default;
  DirectionKeys(DirectionKeys&&) = default;
  DirectionKeys& operator=(DirectionKeys&&) = default;
  ~DirectionKeys();
};

// Shared state of a sealer or opener: the cipher handles for one direction.
class PacketCrypto {
 public:
  // Without keys: the unencrypted start of a connection.
  PacketCrypto() = default;
  bool setKeys(const DirectionKeys& keys);

  CipherId cipher() const { return cipher_; }
  std::size_t blockSize() const;
  std::size_t macSize() const;
  // True when packet_length travels unencrypted (GCM and etm) or separately
  // encrypted (chacha20-poly1305), so padding does not cover it.
  bool lengthOutside() const;

 protected:
  CipherId cipher_ = CipherId::none;
  MacId mac_ = MacId::none;
  crypto::Cipher main_;
  crypto::Cipher length_;  // chacha20-poly1305: the header key
  crypto::Mac auth_;       // HMAC or Poly1305
  std::uint8_t gcmIv_[12] = {};
};

class PacketSealer : public PacketCrypto {
 public:
  // Bytes on the wire for a payload of this size.
  std::size_t sealedSize(std::size_t payloadSize) const;
  // The packet starts at packet; its payload already sits at packet + 5 and
  // sealedSize(payloadSize) bytes are available.
  bool seal(std::uint8_t* packet, std::size_t payloadSize, std::uint32_t sequence);
};

class PacketOpener : public PacketCrypto {
 public:
  enum class Status { needMore, ok, malformed, badMac };
  struct Opened {
    Status status;
    std::size_t consumed = 0;  // ok: bytes of the packet on the wire
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
  };
  // Opens the packet at the front of data, decrypting in place. After
  // needMore call again with the same bytes and more behind them.
  Opened open(std::span<std::uint8_t> data, std::uint32_t sequence);

 private:
  Opened finish(std::span<std::uint8_t> packet, std::size_t length);
  bool firstBlockOpen_ = false;  // aes128-ctr with hmac: the length block is already decrypted
};

}  // namespace quorvel::ssh
