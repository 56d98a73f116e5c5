/*
 * Covers the computations of the SSH key exchange, without any sending or receiving.
 * buildKexInit() produces our offer, negotiate() settles both offers into one set of algorithms,
 * exchangeHash() binds the whole exchange into a digest, and deriveKeys() turns the shared secret
 * and that digest into the keys of one direction. Everything is expressed as client and server,
 * not as us and them, so both roles must pass their inputs in the same order.
 */
#include "ssh/kex.hpp"

#include <gcrypt.h>

#include "crypto/cipher.hpp"
#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

constexpr std::string_view kHostKeyAlgorithms = "ssh-ed25519";
constexpr std::string_view kNoCompression = "none";
constexpr std::size_t kCookieSize = 16;

// The extra name goes last, so with a non-empty list it is never the first name that the guess
// check in negotiate() compares.
std::string joinNames(const std::vector<std::string>& names, std::string_view extra = {}) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ',';
    list += name;
  }
  if (!extra.empty()) {
    if (!list.empty()) list += ',';
    list += extra;
  }
  return list;
}

std::string_view firstName(std::string_view list) { return list.substr(0, list.find(',')); }

// The first name of the client's list that the server lists too.
std::optional<std::string_view> pick(std::string_view client, std::string_view server) {
  while (!client.empty()) {
    std::size_t comma = client.find(',');
    std::string_view name = client.substr(0, comma);
    // The client's order decides: from "a,b,c" against "c,b" the result is b. Empty names between
    // commas are skipped.
    if (!name.empty() && nameListHas(server, name)) return name;
    if (comma == std::string_view::npos) break;
    client.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Feeds the value as an SSH string, length first, without building a copy. The length keeps
// neighbouring fields from running into each other.
void hashString(crypto::Sha256& hash, ByteView value) {
  std::uint8_t length[4];
  putUint32(length, static_cast<std::uint32_t>(value.size()));
  hash.write(ByteView(length, 4));
  hash.write(value);
}

void hashMpint(crypto::Sha256& hash, ByteView magnitude) {
  Bytes encoded;
  Writer(encoded).mpint(magnitude);
  hash.write(encoded);
  // The encoding is a copy of the shared secret, so it is wiped before its memory is freed.
  wipe(encoded.data(), encoded.size());
}

// Key derivation of RFC 4253 7.2: the first 32 bytes depend on the letter, and each further block
// hashes all output so far. A size of 64 takes one extra round; a size of 12 takes none and
// discards 20 bytes.
Bytes deriveOne(ByteView sharedSecret, const Digest& hash, ByteView sessionId, char letter, std::size_t size) {
  Bytes out;
  {
    crypto::Sha256 first;
    hashMpint(first, sharedSecret);
    first.write(hash);
    std::uint8_t x = static_cast<std::uint8_t>(letter);
    first.write(ByteView(&x, 1));
    first.write(sessionId);
    auto digest = first.finish();
    out.assign(digest.begin(), digest.end());
    wipe(digest.data(), digest.size());
  }
  while (out.size() < size) {
    crypto::Sha256 more;
    hashMpint(more, sharedSecret);
    more.write(hash);
    more.write(out);
    auto digest = more.finish();
    out.insert(out.end(), digest.begin(), digest.end());
    wipe(digest.data(), digest.size());
  }
  // The surplus must be wiped before the resize, which shortens the vector but leaves the bytes in
  // its memory.
  wipe(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

}  // namespace

bool isSupportedKex(std::string_view name) { return name == kKexCurve25519 || name == kKexCurve25519Libssh; }

// The returned payload has to be kept unchanged, because the exchange hash covers its exact bytes
// and the random cookie differs on each call.
Bytes buildKexInit(const OfferedAlgorithms& offer, bool server) {
  Bytes payload;
  std::uint8_t cookie[kCookieSize];
  gcry_create_nonce(cookie, sizeof cookie);
  std::string ciphers = joinNames(offer.ciphers);
  std::string macs = joinNames(offer.macs);
  Writer w(payload);
  w.byte(msg::kexInit).raw(ByteView(cookie, sizeof cookie));
  w.string(joinNames(offer.kex, server ? kStrictKexServer : kStrictKexClient));
  w.string(kHostKeyAlgorithms);
  w.string(ciphers).string(ciphers);
  w.string(macs).string(macs);
  w.string(kNoCompression).string(kNoCompression);
  w.string("").string("");
  // False says that no guessed key exchange packet follows; the zero is the reserved field.
  w.boolean(false).uint32(0);
  return payload;
}

std::optional<Negotiated> negotiate(const KexInit& client, const KexInit& server, bool serverGuessed,
                                    bool clientGuessed) {
  Negotiated result;
  auto kex = pick(client.lists[KexInit::kex], server.lists[KexInit::kex]);
  auto hostKey = pick(client.lists[KexInit::hostKey], server.lists[KexInit::hostKey]);
  auto cipherOut = pick(client.lists[KexInit::cipherOut], server.lists[KexInit::cipherOut]);
  auto cipherIn = pick(client.lists[KexInit::cipherIn], server.lists[KexInit::cipherIn]);
  auto compressOut = pick(client.lists[KexInit::compressOut], server.lists[KexInit::compressOut]);
  auto compressIn = pick(client.lists[KexInit::compressIn], server.lists[KexInit::compressIn]);
  // An empty optional compares unequal to any name, so these comparisons also catch a missing
  // match. The isSupportedKex() test stops a name that both sides list but that is no exchange
  // method known here.
  if (!kex || !isSupportedKex(*kex) || hostKey != kHostKeyAlgorithms || !cipherOut || !cipherIn ||
      compressOut != kNoCompression || compressIn != kNoCompression)
    return std::nullopt;
  result.kex = *kex;
  result.cipherClientToServer = findCipher(*cipherOut);
  result.cipherServerToClient = findCipher(*cipherIn);
  if (!result.cipherClientToServer || !result.cipherServerToClient) return std::nullopt;
  // An AEAD cipher authenticates by itself, so the MAC lists are not consulted for that direction
  // and need not agree.
  if (!result.cipherClientToServer->aead) {
    auto mac = pick(client.lists[KexInit::macOut], server.lists[KexInit::macOut]);
    if (!mac || !(result.macClientToServer = findMac(*mac))) return std::nullopt;
  }
  if (!result.cipherServerToClient->aead) {
    auto mac = pick(client.lists[KexInit::macIn], server.lists[KexInit::macIn]);
    if (!mac || !(result.macServerToClient = findMac(*mac))) return std::nullopt;
  }
  // RFC 4253 7.1: a guess is right when both sides' first kex and host key
  // algorithms are the chosen ones.
  auto guessedRight = [&](const KexInit& guesser) {
    return firstName(guesser.lists[KexInit::kex]) == result.kex &&
           firstName(guesser.lists[KexInit::hostKey]) == *hostKey;
  };
  // If the client lists "a,b" and the server "b", b is chosen: a guess by the client was wrong,
  // one by the server right, given equal host key lists.
  result.guessWrong = (serverGuessed && !guessedRight(server)) || (clientGuessed && !guessedRight(client));
  return result;
}

// Order and encoding are fixed by the protocol; both sides must hash identical bytes, or the host
// key signature over the digest will not verify.
Digest exchangeHash(const ExchangeHashInput& input) {
  crypto::Sha256 hash;
  hashString(hash, asBytes(input.clientVersion));
  hashString(hash, asBytes(input.serverVersion));
  hashString(hash, input.clientKexInit);
  hashString(hash, input.serverKexInit);
  hashString(hash, input.hostKeyBlob);
  hashString(hash, input.clientPublic);
  hashString(hash, input.serverPublic);
  hashMpint(hash, input.sharedSecret);
  return hash.finish();
}

DirectionKeys deriveKeys(ByteView sharedSecret, const Digest& hash, ByteView sessionId, const CipherSuite& cipher,
                         const MacAlgorithm* mac, bool clientToServer) {
  DirectionKeys keys;
  keys.cipher = cipher.id;
  keys.mac = mac ? mac->id : MacId::none;
  // Client to server uses the letters A, C and E, the other direction B, D and F. The session id
  // is passed apart from the hash because it stays that of the first exchange when keys are
  // renewed.
  char offset = clientToServer ? 0 : 1;
  if (cipher.ivSize) keys.iv = deriveOne(sharedSecret, hash, sessionId, char('A' + offset), cipher.ivSize);
  keys.key = deriveOne(sharedSecret, hash, sessionId, char('C' + offset), cipher.keySize);
  if (mac) keys.macKey = deriveOne(sharedSecret, hash, sessionId, char('E' + offset), mac->keySize);
  return keys;
}

}  // namespace quorvel::ssh
