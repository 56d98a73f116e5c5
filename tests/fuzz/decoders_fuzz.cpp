// libFuzzer target for the decoders: everything the SSH engine parses from a
// peer (the identification line, packets under every cipher suite, the
// message decoders), strict base64, the UTF-8 and Unicode rules and numeric
// IP text. The first byte picks the decoder, the rest is the input.
#include <gcrypt.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "net/socket.hpp"

#include "ssh/kex.hpp"
#include "ssh/messages.hpp"
#include "ssh/packet.hpp"
#include "ssh/version.hpp"
#include "ssh/wire.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;
using namespace quorvel::fuzz;
using namespace quorvel::ssh;

namespace {

// A null cipher stands for unencrypted packets; a null mac beside a cipher means that the cipher
// authenticates by itself.
struct Suite {
  const char* cipher;
  const char* mac;
};

constexpr Suite kSuites[] = {
    {nullptr, nullptr},
    {"aes128-gcm@openssh.com", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
};

DirectionKeys keysFor(const Suite& suite) {
  // Default keys leave the packets in the clear, as they are before the first key exchange ends.
  if (!suite.cipher) return {};
  Digest hash{};
  const std::uint8_t secret[] = {1, 2, 3, 4};
  // The secret and hash are constants, so a saved input meets the same keys on every run. The
  // lookup result is dereferenced unchecked, so each cipher name in kSuites must be one that
  // findCipher knows.
  return deriveKeys(secret, hash, hash, *findCipher(suite.cipher), suite.mac ? findMac(suite.mac) : nullptr, true);
}

// Opens packets from the bytes as a stream, as the transport does.
void openStream(const Suite& suite, const std::uint8_t* data, std::size_t size) {
  PacketOpener opener;
  trapUnless(opener.setKeys(keysFor(suite)));
  // libFuzzer forbids changes to its input, so open() works on a writable copy.
  std::vector<std::uint8_t> stream(data, data + size);
  std::size_t start = 0;
  for (std::uint32_t sequence = 0; start < stream.size(); ++sequence) {
    auto opened = opener.open(std::span(stream).subspan(start), sequence);
    // Any other status just ends the input, because broken or cut-off packets are expected here;
    // only a wrong result for an accepted packet traps.
    if (opened.status != PacketOpener::Status::ok) return;
    trapUnless(opened.consumed <= stream.size() - start);
    // The payload must lie within its own packet, or a reader of it would run into the next one.
    trapUnless(opened.payloadOffset + opened.payloadSize <= opened.consumed);
    start += opened.consumed;
  }
}

// Seals the bytes as one payload and opens it again: it must come back whole.
void roundTrip(const Suite& suite, const std::uint8_t* data, std::size_t size) {
  // The cap keeps inputs small yet lies above the 32768 bytes of the transport's kMaxDataChunk.
  if (size == 0 || size > 40000) return;
  auto keys = keysFor(suite);
  PacketSealer sealer;
  PacketOpener opener;
  trapUnless(sealer.setKeys(keys) && opener.setKeys(keys));
  std::vector<std::uint8_t> packet(sealer.sealedSize(size));
  // The payload is placed behind the header space, because seal() builds the packet in place in a
  // buffer of sealedSize() bytes.
  std::memcpy(packet.data() + kPacketHeader, data, size);
  // Sealing and opening must use the same sequence number, as the HMACs and the ChaCha20 nonce
  // depend on it.
  trapUnless(sealer.seal(packet.data(), size, 3));
  auto opened = opener.open(packet, 3);
  trapUnless(opened.status == PacketOpener::Status::ok && opened.consumed == packet.size() &&
             opened.payloadSize == size && std::memcmp(packet.data() + opened.payloadOffset, data, size) == 0);
}

void scanVersions(const std::uint8_t* data, std::size_t size, bool fromServer) {
  ByteView rest(data, size);
  // The bound is inclusive, which leaves room for 64 other lines and the version line after them.
  // A version line does not end the loop, so the bytes behind it are scanned too.
  for (std::size_t lines = 0; lines <= kMaxOtherLines && !rest.empty(); ++lines) {
    auto scan = scanVersionLine(rest, fromServer);
    if (scan.status != VersionScan::otherLine && scan.status != VersionScan::version) return;
    // A consumed count of zero would scan the same line again, and one past the end would break
    // the subspan below.
    trapUnless(scan.consumed > 0 && scan.consumed <= rest.size());
    rest = rest.subspan(scan.consumed);
  }
}

// The payload goes to the parsers one after another without a look at its message number, so one
// input exercises them all. Most results are dropped, since the point is that parsing arbitrary
// bytes ends cleanly.
void decodeMessages(ByteView payload) {
  if (auto init = parseKexInit(payload)) {
    OfferedAlgorithms ours{{"curve25519-sha256", "curve25519-sha256@libssh.org"},
                           {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"},
                           {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"}};
    // Our own message must parse. The peer's is then negotiated against it in both argument
    // positions, with its firstKexPacketFollows flag moving along.
    Bytes own = buildKexInit(ours, true);
    auto server = parseKexInit(own);
    trapUnless(server.has_value());
    (void)negotiate(*init, *server, false, init->firstKexPacketFollows);
    (void)negotiate(*server, *init, init->firstKexPacketFollows, false);
  }
  (void)parseDisconnect(payload);
  (void)parseEcdhInit(payload);
  // The key and signature blobs are parsed only once the outer message has been accepted, so these
  // parsers see fields cut out by parseEcdhReply.
  if (auto reply = parseEcdhReply(payload)) {
    (void)parseEd25519Key(reply->hostKey);
    (void)parseEd25519Signature(reply->signature);
  }
  if (auto request = parseUserauthRequest(payload)) {
    // signedPrefix is a length counted from the start of the payload, so a larger value would
    // reach past the packet.
    trapUnless(request->signedPrefix <= payload.size());
    (void)parseEd25519Key(request->keyBlob);
    (void)parseEd25519Signature(request->signature);
  }
  (void)parseUserauthFailure(payload);
  (void)parseServiceName(payload);
  (void)parseGlobalRequest(payload);
  (void)parseChannelOpen(payload);
  (void)parseChannelOpenConfirmation(payload);
  (void)parseChannelOpenFailure(payload);
  (void)parseChannelWindowAdjust(payload);
  (void)parseChannelData(payload);
  (void)parseChannelRecipient(payload);
  (void)parseChannelRequest(payload);
}

// Strict base64: a text that decodes is the one encoding of its bytes, and
// any bytes come back from their encoding.
void base64Rules(std::string_view text, bool url) {
  auto decoded = url ? base64::decodeUrl(text) : base64::decodeStd(text);
  // Comparing with the input rules out second spellings: "QQ==" is the byte "A", while "QR=="
  // carries stray low bits and would come back as "QQ==", so it must not decode.
  if (decoded) trapUnless((url ? base64::encodeUrl(*decoded) : base64::encodeStd(*decoded)) == text);
  // Here the same input serves as raw bytes, so this half runs even when it is not base64.
  std::string encoded = url ? base64::encodeUrl(text) : base64::encodeStd(text);
  auto back = url ? base64::decodeUrl(encoded) : base64::decodeStd(encoded);
  trapUnless(back && *back == text);
}

// The one rule for broken UTF-8: every byte that starts no valid sequence is
// one U+FFFD, everything valid stays as it is.
void utf8Rules(std::string_view text) {
  std::size_t bytes = 0, points = 0;
  bool allValid = true;
  std::string rebuilt;
  for (const auto& d : unicode::CodePoints(text)) {
    trapUnless(d.length >= 1 && d.length <= 4);
    // For the bytes 41 FF the loop sees a valid "A" and then one broken byte: two points, two
    // bytes read, and four bytes in rebuilt.
    trapUnless(d.valid || (d.length == 1 && d.codePoint == unicode::replacementCharacter));
    if (d.valid) {
      std::string one;
      unicode::appendUtf8(one, d.codePoint);
      // Encoding the point again must give the same bytes, so an overlong form such as C0 80
      // cannot pass as valid: it would come back as the single byte 00.
      trapUnless(one == text.substr(bytes, d.length));
    }
    allValid = allValid && d.valid;
    unicode::appendUtf8(rebuilt, d.codePoint);
    bytes += d.length;
    ++points;
  }
  trapUnless(bytes == text.size());
  trapUnless(unicode::validUtf8(text) == allValid);
  trapUnless(unicode::countCodePoints(text) == points);
  std::string valid = unicode::toValidUtf8(text);
  // One broken byte becomes one U+FFFD, so the repair may change the byte count but not the number
  // of code points.
  trapUnless(valid == rebuilt && unicode::validUtf8(valid) && unicode::countCodePoints(valid) == points);
  if (allValid) trapUnless(valid == text);
}

// Case folding and white space as the record readers and the message
// checks use them.
void unicodeRules(std::string_view text) {
  trapUnless(unicode::equalFold(text, text));
  std::string folded;
  for (const auto& d : unicode::CodePoints(text)) {
    const char32_t f = unicode::simpleFold(d.codePoint);
    // Folding must settle after one step, or a folded text could fold again into something
    // different.
    trapUnless(unicode::simpleFold(f) == f);
    (void)unicode::isFormat(d.codePoint);
    // A broken byte enters folded as an encoded U+FFFD, so equalFold must treat the two as equal
    // in the checks below.
    unicode::appendUtf8(folded, f);
  }
  trapUnless(unicode::equalFold(text, folded) && unicode::equalFold(folded, text));
  std::string_view trimmed = unicode::trimWhiteSpace(text);
  // Trimming must return a view into the text itself, even when nothing remains.
  trapUnless(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  if (!trimmed.empty()) {
    trapUnless(!unicode::isWhiteSpace(unicode::decodeUtf8(trimmed).codePoint));
    // Steps back over continuation bytes to the start of the last character: in 61 E2 82 AC it
    // moves from 3 to 1.
    std::size_t last = trimmed.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(trimmed[last]) & 0xC0) == 0x80) --last;
    auto tail = unicode::decodeUtf8(trimmed.substr(last));
    // With a broken tail such as 61 80 the decoded length is 1 but two bytes remain, so there is
    // no whole last character to test.
    if (tail.length == trimmed.size() - last) trapUnless(!unicode::isWhiteSpace(tail.codePoint));
  }
}

// Numeric IP text: what parses has one canonical text, which parses to the
// same address.
void ipRules(std::string_view text) {
  // Both parses get the same port, and the comparison covers only the family, the address bytes
  // and the text.
  auto endpoint = net::Endpoint::parse(text, 2343);
  if (!endpoint) return;
  const std::string canonical = endpoint->ipText();
  auto again = net::Endpoint::parse(canonical, 2343);
  trapUnless(again && again->address.family == endpoint->address.family);
  trapUnless(std::memcmp(again->address.bytes, endpoint->address.bytes, sizeof endpoint->address.bytes) == 0);
  trapUnless(again->ipText() == canonical);
}

}  // namespace

// libFuzzer calls this once before the first input, which sets up libgcrypt before any cipher is
// used.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startLibgcrypt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The selector byte is cut off first, so a one-byte input hands its decoder an empty text.
  std::uint8_t mode = data[0];
  ++data;
  --size;
  constexpr std::size_t suites = sizeof kSuites / sizeof kSuites[0];
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The SSH decoders below 0xC0, the text rules above.
  if (mode >= 0xC0) {
    switch (mode % 4) {
      case 0:
        // Bit 2 picks the alphabet: 0xC0 tests standard base64 and 0xC4 the URL form.
        base64Rules(text, mode & 4);
        break;
      case 1:
        utf8Rules(text);
        break;
      case 2:
        unicodeRules(text);
        break;
      default:
        ipRules(text);
        break;
    }
    return 0;
  }
  // The low two bits pick the decoder and the higher ones the suite: 9 gives case 1 with 9 >> 2 =
  // 2, the ChaCha20 entry.
  switch (mode % 4) {
    case 0:
      decodeMessages(ByteView(data, size));
      break;
    case 1:
      openStream(kSuites[(mode >> 2) % suites], data, size);
      break;
    case 2:
      roundTrip(kSuites[(mode >> 2) % suites], data, size);
      break;
    case 3:
      // Bit 2 sets the side: 3 scans strictly and 7 allows other lines before the version.
      scanVersions(data, size, mode & 4);
      break;
  }
  return 0;
}
