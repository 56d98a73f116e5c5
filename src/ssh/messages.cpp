/*
 * Turns raw SSH payloads into structs and builds the two Ed25519 blobs. A decoder checks the
 * message number, reads the fields in wire order and tests the reader before it returns: with
 * atEnd where the layout is complete, with ok where more data may follow. The order of the read
 * calls is therefore the wire format and must not be rearranged. Text and byte fields point into
 * the payload, which has to outlive the result; the Ed25519 decoders copy their bytes out instead.
 */
#include "ssh/messages.hpp"

#include <algorithm>

#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

// Opens a reader after the message number, which must be the expected one.
bool start(Reader& reader, std::uint8_t type) { return reader.byte() == type && reader.ok(); }

}  // namespace

std::optional<KexInit> parseKexInit(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::kexInit)) return std::nullopt;
  r.fixed(16);  // cookie
  KexInit init;
  // Filled by position, so the order of KexInit::List has to match the order on the wire.
  for (auto& list : init.lists) list = r.nameList();
  init.firstKexPacketFollows = r.boolean();
  r.uint32();  // reserved
  if (!r.atEnd()) return std::nullopt;
  return init;
}

std::optional<Disconnect> parseDisconnect(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::disconnect)) return std::nullopt;
  Disconnect d;
  d.reason = r.uint32();
  d.description = r.text();
  // Uses ok rather than atEnd because a language tag follows the description and is left unread.
  if (!r.ok()) return std::nullopt;
  return d;
}

std::optional<EcdhInit> parseEcdhInit(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::kexEcdhInit)) return std::nullopt;
  // The key length is not checked here; a value of any size is passed on as it came.
  EcdhInit init{r.string()};
  if (!r.atEnd()) return std::nullopt;
  return init;
}

std::optional<EcdhReply> parseEcdhReply(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::kexEcdhReply)) return std::nullopt;
  EcdhReply reply;
  reply.hostKey = r.string();
  reply.serverPublic = r.string();
  reply.signature = r.string();
  if (!r.atEnd()) return std::nullopt;
  return reply;
}

std::optional<UserauthRequest> parseUserauthRequest(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::userauthRequest)) return std::nullopt;
  UserauthRequest request;
  request.user = r.text();
  request.service = r.text();
  request.method = r.text();
  if (!r.ok()) return std::nullopt;
  // Other methods carry data this decoder does not know, so it returns before the atEnd test; the
  // publickey fields keep their defaults.
  if (request.method != "publickey") return request;  // the rest is not read
  request.hasSignature = r.boolean();
  request.algorithm = r.text();
  request.keyBlob = r.string();
  // Taken before the signature is read, so it marks where the signed part ends. With user "al",
  // service "ssh-connection" and a 51-byte ssh-ed25519 blob it is 1 + 6 + 18 + 13 + 1 + 15 + 55 =
  // 109.
  request.signedPrefix = r.position();
  if (request.hasSignature) request.signature = r.string();
  if (!r.atEnd()) return std::nullopt;
  return request;
}

std::optional<UserauthFailure> parseUserauthFailure(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::userauthFailure)) return std::nullopt;
  UserauthFailure failure;
  failure.methods = r.nameList();
  failure.partialSuccess = r.boolean();
  if (!r.atEnd()) return std::nullopt;
  return failure;
}

std::optional<std::string_view> parseServiceName(ByteView payload) {
  Reader r(payload);
  std::uint8_t type = r.byte();
  // Both messages share one layout. The result does not tell which one arrived, so a caller that
  // cares must look at the first payload byte.
  if (type != msg::serviceRequest && type != msg::serviceAccept) return std::nullopt;
  std::string_view name = r.text();
  if (!r.atEnd()) return std::nullopt;
  return name;
}

std::optional<GlobalRequest> parseGlobalRequest(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::globalRequest)) return std::nullopt;
  GlobalRequest request;
  request.name = r.text();
  request.wantReply = r.boolean();
  // Data specific to the request may follow the flag and is ignored.
  if (!r.ok()) return std::nullopt;
  return request;
}

std::optional<ChannelOpen> parseChannelOpen(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::channelOpen)) return std::nullopt;
  ChannelOpen open;
  open.type = r.text();
  open.sender = r.uint32();
  open.window = r.uint32();
  open.maxPacket = r.uint32();
  // Takes whatever the channel type appended, possibly nothing, which is why ok and not atEnd
  // decides below.
  open.extra = r.rest();
  if (!r.ok()) return std::nullopt;
  return open;
}

std::optional<ChannelOpenConfirmation> parseChannelOpenConfirmation(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::channelOpenConfirmation)) return std::nullopt;
  ChannelOpenConfirmation confirmation;
  confirmation.recipient = r.uint32();
  confirmation.sender = r.uint32();
  confirmation.window = r.uint32();
  confirmation.maxPacket = r.uint32();
  if (!r.ok()) return std::nullopt;  // type-specific data may follow
  return confirmation;
}

std::optional<ChannelOpenFailure> parseChannelOpenFailure(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::channelOpenFailure)) return std::nullopt;
  ChannelOpenFailure failure;
  failure.recipient = r.uint32();
  failure.reason = r.uint32();
  failure.description = r.text();
  if (!r.ok()) return std::nullopt;  // the language tag is not needed
  return failure;
}

std::optional<ChannelWindowAdjust> parseChannelWindowAdjust(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::channelWindowAdjust)) return std::nullopt;
  ChannelWindowAdjust adjust;
  adjust.recipient = r.uint32();
  adjust.bytes = r.uint32();
  if (!r.atEnd()) return std::nullopt;
  return adjust;
}

std::optional<ChannelData> parseChannelData(ByteView payload) {
  Reader r(payload);
  std::uint8_t type = r.byte();
  if (type != msg::channelData && type != msg::channelExtendedData) return std::nullopt;
  ChannelData data;
  data.recipient = r.uint32();
  // The code sits between the recipient and the data, so it must be consumed or the data would be
  // read from the wrong offset.
  if (type == msg::channelExtendedData) r.uint32();  // the stream code does not matter
  data.data = r.string();
  if (!r.atEnd()) return std::nullopt;
  return data;
}

std::optional<std::uint32_t> parseChannelRecipient(ByteView payload) {
  Reader r(payload);
  std::uint8_t type = r.byte();
  // These four messages consist of the number and a recipient only. The caller has to tell them
  // apart by the first payload byte.
  if (type != msg::channelEof && type != msg::channelClose && type != msg::channelSuccess &&
      type != msg::channelFailure)
    return std::nullopt;
  std::uint32_t recipient = r.uint32();
  if (!r.atEnd()) return std::nullopt;
  return recipient;
}

std::optional<ChannelRequest> parseChannelRequest(ByteView payload) {
  Reader r(payload);
  if (!start(r, msg::channelRequest)) return std::nullopt;
  ChannelRequest request;
  request.recipient = r.uint32();
  request.name = r.text();
  request.wantReply = r.boolean();
  if (!r.ok()) return std::nullopt;  // request-specific data follows
  return request;
}

std::optional<std::array<std::uint8_t, 32>> parseEd25519Key(ByteView blob) {
  Reader r(blob);
  if (r.text() != kEd25519) return std::nullopt;
  ByteView key = r.string();
  // The size test must come before the copy, since out holds exactly 32 bytes. A valid blob has 4
  // + 11 + 4 + 32 = 51 bytes.
  if (!r.atEnd() || key.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

std::optional<std::array<std::uint8_t, 64>> parseEd25519Signature(ByteView blob) {
  Reader r(blob);
  if (r.text() != kEd25519) return std::nullopt;
  ByteView signature = r.string();
  // Same rule as for the key: 64 bytes exactly, giving a blob of 4 + 11 + 4 + 64 = 83 bytes.
  if (!r.atEnd() || signature.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> out;
  std::copy(signature.begin(), signature.end(), out.begin());
  return out;
}

// Writes the layout parseEd25519Key reads. The length of publicKey is not checked, and anything
// but 32 bytes yields a blob that decoder rejects.
Bytes ed25519KeyBlob(ByteView publicKey) {
  Bytes blob;
  Writer(blob).string(kEd25519).string(publicKey);
  return blob;
}

Bytes ed25519SignatureBlob(ByteView signature) {
  Bytes blob;
  Writer(blob).string(kEd25519).string(signature);
  return blob;
}

}  // namespace quorvel::ssh
