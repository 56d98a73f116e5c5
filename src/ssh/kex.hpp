#pragma once
// Algorithm negotiation (RFC 4253 7.1), the curve25519-sha256 exchange hash
// (RFC 8731) and key derivation (RFC 4253 7.2). Pure functions; the
// transport runs the messages.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "ssh/messages.hpp"
#include "ssh/packet.hpp"

namespace quorvel::ssh {

constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
constexpr std::string_view kKexCurve25519Libssh = "curve25519-sha256@libssh.org";

struct OfferedAlgorithms {
  std::vector<std::string> kex, ciphers, macs;
};

struct Negotiated {
  std::string_view kex;
  const CipherSuite* cipherClientToServer = nullptr;
  const CipherSuite* cipherServerToClient = nullptr;
  const MacAlgorithm* macClientToServer = nullptr;  // none for an AEAD cipher
  const MacAlgorithm* macServerToClient = nullptr;
  bool guessWrong = false;  // a guessed first kex packet of the peer must be dropped
};

bool isSupportedKex(std::string_view name);

// Our KEXINIT payload; the strict-kex marker is added for our role.
Bytes buildKexInit(const OfferedAlgorithms& offer, bool server);

// Fails when any category has no common algorithm.
std::optional<Negotiated> negotiate(const KexInit& client, const KexInit& server, bool serverGuessed,
                                    bool clientGuessed);

using Digest = std::array<std::uint8_t, 32>;

struct ExchangeHashInput {
  std::string_view clientVersion, serverVersion;
  ByteView clientKexInit, serverKexInit;
  ByteView hostKeyBlob;
  ByteView clientPublic, serverPublic;
  ByteView sharedSecret;  // X25519 output, read as a big-endian number
};

Digest exchangeHash(const ExchangeHashInput& input);

// Keys for one direction: letters 'A'/'C'/'E' client to server, 'B'/'D'/'F'
// server to client.
DirectionKeys deriveKeys(ByteView sharedSecret, const Digest& hash, ByteView sessionId, const CipherSuite& cipher,
                         const MacAlgorithm* mac, bool clientToServer);

}  // namespace quorvel::ssh
