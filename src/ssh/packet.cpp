/*
 * Seals and opens SSH packets in place for four modes: no encryption, two AEAD ciphers, and
 * AES-CTR with HMAC in either order. setKeys prepares the cipher handles; after that seal and open
 * must process packets in stream order, because the GCM counter and the CTR keystream advance with
 * them. Sealing and opening derive block size, MAC size and length handling from the same helpers,
 * so a change to one of those affects both directions.
 */
#include "ssh/packet.hpp"

#include <gcrypt.h>

#include <cstring>

#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

constexpr std::size_t kTagSize = 16;        // GCM and Poly1305
constexpr std::size_t kHmacSize = 32;       // hmac-sha2-256
constexpr std::size_t kChachaKeyHalf = 32;  // the payload key, then the length key

// The sizes are key, then IV. ChaCha20 lists 64 key bytes because it uses two 32-byte keys, and no
// IV because its nonce comes from the sequence number.
constexpr CipherSuite kCiphers[] = {
    {"aes128-gcm@openssh.com", CipherId::aes128Gcm, 16, 12, true},
    {"chacha20-poly1305@openssh.com", CipherId::chacha20Poly1305, 64, 0, true},
    {"aes128-ctr", CipherId::aes128Ctr, 16, 16, false},
};

constexpr MacAlgorithm kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", MacId::hmacSha256Etm, 32},
    {"hmac-sha2-256", MacId::hmacSha256, 32},
};

void sequenceBytes(std::uint32_t sequence, std::uint8_t out[4]) { putUint32(out, sequence); }

// chacha20-poly1305@openssh.com takes the 64-bit sequence number as nonce.
void chachaNonce(std::uint32_t sequence, std::uint8_t out[8]) {
  // The sequence number has 32 bits, so the upper half stays zero: 258 becomes 0 0 0 0 0 0 1 2.
  std::memset(out, 0, 4);
  putUint32(out + 4, sequence);
}

// The first four bytes are fixed and the last eight form a big-endian counter. A final pair 00 FF
// becomes 01 00; the loop stops at byte 4, so a carry cannot reach the fixed part.
void incrementGcmCounter(std::uint8_t iv[12]) {
  for (int i = 11; i >= 4; --i)
    if (++iv[i] != 0) break;
}

}  // namespace

// The match is exact. The pointer refers to a static table and stays valid; an unknown name gives
// null.
const CipherSuite* findCipher(std::string_view name) {
  for (const auto& entry : kCiphers)
    if (entry.name == name) return &entry;
  return nullptr;
}

const MacAlgorithm* findMac(std::string_view name) {
  for (const auto& entry : kMacs)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Runs before the members release their storage, so the key bytes can still be overwritten.
DirectionKeys::~DirectionKeys() {
  wipe(key.data(), key.size());
  wipe(iv.data(), iv.size());
  wipe(macKey.data(), macKey.size());
}

bool PacketCrypto::setKeys(const DirectionKeys& keys) {
  cipher_ = keys.cipher;
  mac_ = keys.mac;
  switch (cipher_) {
    case CipherId::none:
      return true;
    case CipherId::aes128Gcm:
      // Checked before the copy, which reads exactly 12 bytes.
      if (keys.iv.size() != sizeof gcmIv_) return false;
      std::memcpy(gcmIv_, keys.iv.data(), sizeof gcmIv_);
      mac_ = MacId::none;
      return main_.open(crypto::CipherKind::aes128Gcm) && main_.setKey(keys.key);
    case CipherId::chacha20Poly1305: {
      if (keys.key.size() != 2 * kChachaKeyHalf) return false;
      mac_ = MacId::none;
      ByteView key(keys.key);
      // Poly1305 gets no key here, since seal and open derive a fresh one for each packet.
      return main_.open(crypto::CipherKind::chacha20) && main_.setKey(key.first(kChachaKeyHalf)) &&
             length_.open(crypto::CipherKind::chacha20) && length_.setKey(key.subspan(kChachaKeyHalf)) &&
             auth_.open(crypto::MacKind::poly1305);
    }
    case CipherId::aes128Ctr:
      // CTR mode gives no integrity of its own, so it is refused without a MAC.
      if (mac_ == MacId::none) return false;
      // The counter is set once and runs on across packets; each byte must go through main_
      // exactly once and in order.
      return main_.open(crypto::CipherKind::aes128Ctr) && main_.setKey(keys.key) && main_.setCounter(keys.iv) &&
             auth_.open(crypto::MacKind::hmacSha256) && auth_.setKey(keys.macKey);
  }
  return false;
}

std::size_t PacketCrypto::blockSize() const {
  return cipher_ == CipherId::aes128Gcm || cipher_ == CipherId::aes128Ctr ? 16 : 8;
}

std::size_t PacketCrypto::macSize() const {
  if (cipher_ == CipherId::aes128Gcm || cipher_ == CipherId::chacha20Poly1305) return kTagSize;
  return mac_ == MacId::none ? 0 : kHmacSize;
}

bool PacketCrypto::lengthOutside() const {
  return cipher_ == CipherId::aes128Gcm || cipher_ == CipherId::chacha20Poly1305 || mac_ == MacId::hmacSha256Etm;
}

// Pads to a block multiple with at least four bytes. For 10 payload bytes under GCM, covered is 11
// and padding 5, so the packet takes 4 + 1 + 10 + 5 + 16 = 36 bytes. Unencrypted, covered is 15
// and padding 1 grows to 9, giving 24.
std::size_t PacketSealer::sealedSize(std::size_t payloadSize) const {
  std::size_t block = blockSize();
  std::size_t covered = 1 + payloadSize + (lengthOutside() ? 0 : 4);
  std::size_t padding = block - covered % block;
  if (padding < kMinPaddingLength) padding += block;
  return 4 + 1 + payloadSize + padding + macSize();
}

bool PacketSealer::seal(std::uint8_t* packet, std::size_t payloadSize, std::uint32_t sequence) {
  std::size_t macLength = macSize();
  std::size_t total = sealedSize(payloadSize);
  std::size_t length = total - 4 - macLength;  // packet_length
  std::size_t padding = length - 1 - payloadSize;
  putUint32(packet, static_cast<std::uint32_t>(length));
  // Fits one byte: with 16-byte blocks padding is at most 19.
  packet[4] = static_cast<std::uint8_t>(padding);
  // Padding only has to be unpredictable, not secret-grade.
  gcry_create_nonce(packet + kPacketHeader + payloadSize, padding);
  std::span<std::uint8_t> body(packet + 4, length);  // everything after packet_length
  std::span<std::uint8_t> mac(packet + 4 + length, macLength);

  switch (cipher_) {
    case CipherId::none:
      return true;
    case CipherId::aes128Gcm: {
      // The length stays readable but is authenticated, so changing it breaks the tag.
      bool ok = main_.setIv(ByteView(gcmIv_, sizeof gcmIv_)) && main_.authenticate(ByteView(packet, 4)) &&
                main_.encrypt(body) && main_.tag(mac);
      // Advanced even after a failure, so that an IV is not used twice with one key.
      incrementGcmCounter(gcmIv_);
      return ok;
    }
    case CipherId::chacha20Poly1305: {
      std::uint8_t nonce[8];
      chachaNonce(sequence, nonce);
      std::uint8_t polyKey[64] = {};
      // Encrypting 64 zero bytes yields the first keystream block, whose first half keys Poly1305.
      // It also moves main_ on, so the body starts at the second block, as open expects.
      bool ok = length_.setIv(ByteView(nonce, 8)) && length_.encrypt({packet, 4}) && main_.setIv(ByteView(nonce, 8)) &&
                main_.encrypt(polyKey) && main_.encrypt(body) && auth_.setKey(ByteView(polyKey, 32)) &&
                auth_.write(ByteView(packet, 4 + length)) && auth_.finish(mac);
      wipe(polyKey, sizeof polyKey);
      return ok;
    }
    case CipherId::aes128Ctr: {
      std::uint8_t seq[4];
      sequenceBytes(sequence, seq);
      // Encrypt-then-MAC: the HMAC covers the sequence number, the plain length and the encrypted
      // body.
      if (mac_ == MacId::hmacSha256Etm)
        return main_.encrypt(body) && auth_.write(ByteView(seq, 4)) && auth_.write(ByteView(packet, 4 + length)) &&
               auth_.finish(mac);
      // Here the HMAC is taken over the plaintext, so it must finish before encryption overwrites
      // the packet, length included.
      return auth_.write(ByteView(seq, 4)) && auth_.write(ByteView(packet, 4 + length)) && auth_.finish(mac) &&
             main_.encrypt({packet, 4 + length});
    }
  }
  return false;
}

PacketOpener::Opened PacketOpener::open(std::span<std::uint8_t> data, std::uint32_t sequence) {
  std::size_t block = blockSize();
  std::size_t macLength = macSize();
  // Bytes needed to learn the length: a whole block where the length is encrypted with the body,
  // otherwise four.
  std::size_t first = cipher_ == CipherId::aes128Ctr && mac_ == MacId::hmacSha256 ? block : 4;
  if (data.size() < first) return {Status::needMore};

  std::uint32_t length = 0;
  std::uint8_t nonce[8];
  if (cipher_ == CipherId::chacha20Poly1305) {
    // Decrypts a copy, so the buffer keeps the encrypted length. The tag covers that form, and a
    // repeated call after needMore reads it again.
    std::uint8_t header[4];
    std::memcpy(header, data.data(), 4);
    chachaNonce(sequence, nonce);
    if (!length_.setIv(ByteView(nonce, 8)) || !length_.decrypt(header)) return {Status::malformed};
    length = getUint32(header);
  } else if (first == block) {  // aes128-ctr with hmac-sha2-256: the length is encrypted with the rest
    // A second decryption of the same block would advance the CTR keystream and garble it, so the
    // flag carries over calls that end in needMore.
    if (!firstBlockOpen_) {
      if (!main_.decrypt(data.first(block))) return {Status::malformed};
      firstBlockOpen_ = true;
    }
    length = getUint32(data.data());
  } else {
    length = getUint32(data.data());
  }

  std::size_t covered = length + (lengthOutside() ? 0 : 4);
  // Bounds an unauthenticated length before it is used to wait for or slice data. The minimum of 6
  // is the padding length byte, four padding bytes and one payload byte.
  if (length > kMaxPacketLength || length < kMinPaddingLength + 2 || covered % block != 0)
    return {Status::malformed};
  std::size_t total = 4 + std::size_t(length) + macLength;
  if (data.size() < total) return {Status::needMore};

  std::span<std::uint8_t> packet = data.first(4 + length);
  std::span<std::uint8_t> body = packet.subspan(4);
  ByteView mac = data.subspan(4 + length, macLength);
  std::uint8_t expected[kMaxMacLength];
  std::span<std::uint8_t> computed(expected, macLength);

  switch (cipher_) {
    case CipherId::none:
      break;
    case CipherId::aes128Gcm: {
      bool ok = main_.setIv(ByteView(gcmIv_, sizeof gcmIv_)) && main_.authenticate(packet.first(4)) &&
                main_.decrypt(body) && main_.tag(computed);
      incrementGcmCounter(gcmIv_);
      // The body is already decrypted in place at this point and must not be used after badMac.
      if (!ok || !equalConstantTime(computed, mac)) return {Status::badMac};
      break;
    }
    case CipherId::chacha20Poly1305: {
      std::uint8_t polyKey[64] = {};
      // The tag is verified over the encrypted packet first; main_ then stands at the second
      // keystream block, ready for the body.
      bool ok = main_.setIv(ByteView(nonce, 8)) && main_.encrypt(polyKey) && auth_.setKey(ByteView(polyKey, 32)) &&
                auth_.write(packet) && auth_.finish(computed);
      wipe(polyKey, sizeof polyKey);
      if (!ok || !equalConstantTime(computed, mac)) return {Status::badMac};
      if (!main_.decrypt(body)) return {Status::malformed};
      break;
    }
    case CipherId::aes128Ctr: {
      std::uint8_t seq[4];
      sequenceBytes(sequence, seq);
      if (mac_ == MacId::hmacSha256Etm) {
        bool ok = auth_.write(ByteView(seq, 4)) && auth_.write(packet) && auth_.finish(computed);
        if (!ok || !equalConstantTime(computed, mac)) return {Status::badMac};
        if (!main_.decrypt(body)) return {Status::malformed};
      } else {
        // Cleared for the next packet. The first block is already plaintext, so only the remainder
        // is decrypted before the HMAC is computed over the whole packet.
        firstBlockOpen_ = false;
        bool ok = main_.decrypt(packet.subspan(block)) && auth_.write(ByteView(seq, 4)) && auth_.write(packet) &&
                  auth_.finish(computed);
        if (!ok || !equalConstantTime(computed, mac)) return {Status::badMac};
      }
      break;
    }
  }
  Opened opened = finish(packet, length);
  if (opened.status == Status::ok) opened.consumed = total;
  return opened;
}

// length counts the padding length byte, payload and padding, so length 16 with padding 5 leaves
// 10 payload bytes. A packet without payload is malformed.
PacketOpener::Opened PacketOpener::finish(std::span<std::uint8_t> packet, std::size_t length) {
  std::size_t padding = packet[4];
  if (padding < kMinPaddingLength || padding + 2 > length) return {Status::malformed};
  Opened opened{Status::ok};
  opened.payloadOffset = kPacketHeader;
  opened.payloadSize = length - 1 - padding;
  return opened;
}

}  // namespace quorvel::ssh
