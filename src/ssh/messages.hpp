/*
 * Gives the packet code's users a shared vocabulary: numbers to dispatch on, reason codes to send,
 * and one plain struct per decoded message. The caller looks at the first payload byte, picks the
 * matching decoder and reads the struct while the payload buffer is still intact. Decoding checks
 * structure only; whether a name, channel number or key is acceptable is left to the caller.
 */
#pragma once
// SSH message numbers and decoders for the messages the engine reads. Every
// decoder takes one packet payload (message number included), returns nothing
// for a malformed message and holds views into the payload.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"

namespace quorvel::ssh {

namespace msg {
constexpr std::uint8_t disconnect = 1;
constexpr std::uint8_t ignore = 2;
constexpr std::uint8_t unimplemented = 3;
constexpr std::uint8_t debug = 4;
constexpr std::uint8_t serviceRequest = 5;
constexpr std::uint8_t serviceAccept = 6;
constexpr std::uint8_t extInfo = 7;
constexpr std::uint8_t kexInit = 20;
constexpr std::uint8_t newKeys = 21;
// Numbers 30 to 49 belong to the key exchange method in use, so 30 and 31 have this meaning only
// with an ECDH-style method.
constexpr std::uint8_t kexEcdhInit = 30;
constexpr std::uint8_t kexEcdhReply = 31;
constexpr std::uint8_t userauthRequest = 50;
constexpr std::uint8_t userauthFailure = 51;
constexpr std::uint8_t userauthSuccess = 52;
constexpr std::uint8_t userauthBanner = 53;
// Numbers 60 to 79 depend on the sign-in method; 60 means this only as an answer to publickey.
constexpr std::uint8_t userauthPkOk = 60;
constexpr std::uint8_t globalRequest = 80;
constexpr std::uint8_t requestSuccess = 81;
constexpr std::uint8_t requestFailure = 82;
constexpr std::uint8_t channelOpen = 90;
constexpr std::uint8_t channelOpenConfirmation = 91;
constexpr std::uint8_t channelOpenFailure = 92;
constexpr std::uint8_t channelWindowAdjust = 93;
constexpr std::uint8_t channelData = 94;
constexpr std::uint8_t channelExtendedData = 95;
constexpr std::uint8_t channelEof = 96;
constexpr std::uint8_t channelClose = 97;
constexpr std::uint8_t channelRequest = 98;
constexpr std::uint8_t channelSuccess = 99;
constexpr std::uint8_t channelFailure = 100;
}  // namespace msg

// RFC 4253 section 11.1 reason codes that the engine sends.
namespace disconnectReason {
constexpr std::uint32_t hostNotAllowed = 1;
constexpr std::uint32_t protocolError = 2;
constexpr std::uint32_t keyExchangeFailed = 3;
constexpr std::uint32_t macError = 5;
constexpr std::uint32_t serviceNotAvailable = 7;
constexpr std::uint32_t hostKeyNotVerifiable = 9;
constexpr std::uint32_t connectionLost = 10;
constexpr std::uint32_t byApplication = 11;
constexpr std::uint32_t tooManyConnections = 12;
constexpr std::uint32_t authCancelledByUser = 13;
constexpr std::uint32_t noMoreAuthMethods = 14;
constexpr std::uint32_t illegalUserName = 15;
}  // namespace disconnectReason

constexpr std::uint32_t kUnknownChannelType = 3;     // RFC 4254 section 5.1
constexpr std::uint32_t kResourceShortage = 4;

// Names both the key type and the signature format, so the same string opens both blobs.
constexpr std::string_view kEd25519 = "ssh-ed25519";

// The enumerators index lists: lists[KexInit::cipherIn] is entry 3, the fourth name-list on the
// wire. Each entry is the raw comma-separated text, in the sender's order of preference.
struct KexInit {
  enum List { kex, hostKey, cipherOut, cipherIn, macOut, macIn, compressOut, compressIn, langOut, langIn };
  // "Out" and "In" as seen from the client: client to server, server to client.
  std::array<std::string_view, 10> lists;
  // The sender has already sent a key exchange packet based on a guess; if the guess was wrong,
  // the receiver must skip that packet.
  bool firstKexPacketFollows = false;
};

struct Disconnect {
  std::uint32_t reason;
  std::string_view description;
};

struct EcdhInit {
  ByteView clientPublic;
};

// hostKey and signature are still encoded blobs, to be unpacked by parseEd25519Key and
// parseEd25519Signature when the type is ssh-ed25519.
struct EcdhReply {
  ByteView hostKey;
  ByteView serverPublic;
  ByteView signature;
};

// Check method before using the publickey fields, which stay empty for other methods.
struct UserauthRequest {
  std::string_view user;
  std::string_view service;
  std::string_view method;
  // publickey only:
  bool hasSignature = false;
  std::string_view algorithm;
  ByteView keyBlob;
  // Empty when hasSignature is false, where the client only asks whether the key would be
  // accepted.
  ByteView signature;
  std::size_t signedPrefix = 0;  // payload bytes covered by the signature
};

struct UserauthFailure {
  std::string_view methods;
  // True when the request succeeded but the server wants a further method.
  bool partialSuccess;
};

struct GlobalRequest {
  std::string_view name;
  bool wantReply;
};

// sender is the opener's own number for the channel, and answers must be addressed to it. window
// is the number of data bytes the opener is ready to receive.
struct ChannelOpen {
  std::string_view type;
  std::uint32_t sender;
  std::uint32_t window;
  std::uint32_t maxPacket;
  ByteView extra;
};

// Here recipient repeats the opener's number and sender is the one chosen by the accepting side.
// If channel 0 is confirmed with sender 7, the opener puts 7 in its later messages.
struct ChannelOpenConfirmation {
  std::uint32_t recipient;
  std::uint32_t sender;
  std::uint32_t window;
  std::uint32_t maxPacket;
};

struct ChannelOpenFailure {
  std::uint32_t recipient;
  std::uint32_t reason;
  std::string_view description;
};

// bytes is added to the remaining window and does not replace it: 1000 left plus an adjust of 500
// gives 1500.
struct ChannelWindowAdjust {
  std::uint32_t recipient;
  std::uint32_t bytes;
};

// Ordinary and extended data look alike here, as the stream code is dropped.
struct ChannelData {
  std::uint32_t recipient;
  ByteView data;
};

struct ChannelRequest {
  std::uint32_t recipient;
  std::string_view name;
  bool wantReply;
};

std::optional<KexInit> parseKexInit(ByteView payload);
std::optional<Disconnect> parseDisconnect(ByteView payload);
std::optional<EcdhInit> parseEcdhInit(ByteView payload);
std::optional<EcdhReply> parseEcdhReply(ByteView payload);
std::optional<UserauthRequest> parseUserauthRequest(ByteView payload);
std::optional<UserauthFailure> parseUserauthFailure(ByteView payload);
std::optional<std::string_view> parseServiceName(ByteView payload);  // request and accept
std::optional<GlobalRequest> parseGlobalRequest(ByteView payload);
std::optional<ChannelOpen> parseChannelOpen(ByteView payload);
std::optional<ChannelOpenConfirmation> parseChannelOpenConfirmation(ByteView payload);
std::optional<ChannelOpenFailure> parseChannelOpenFailure(ByteView payload);
std::optional<ChannelWindowAdjust> parseChannelWindowAdjust(ByteView payload);
std::optional<ChannelData> parseChannelData(ByteView payload);          // DATA and EXTENDED_DATA
std::optional<std::uint32_t> parseChannelRecipient(ByteView payload);   // EOF, CLOSE, SUCCESS, FAILURE
std::optional<ChannelRequest> parseChannelRequest(ByteView payload);

// The ssh-ed25519 public key blob and signature blob (RFC 8709).
std::optional<std::array<std::uint8_t, 32>> parseEd25519Key(ByteView blob);
std::optional<std::array<std::uint8_t, 64>> parseEd25519Signature(ByteView blob);
Bytes ed25519KeyBlob(ByteView publicKey);
Bytes ed25519SignatureBlob(ByteView signature);

}  // namespace quorvel::ssh
