// The engine's parsers and packet codec on their own: bounds, every cipher
// suite in both directions, tampering, and the negotiation rules.
#include <gtest/gtest.h>

#include "crypto/cipher.hpp"
#include "crypto/gcrypt.hpp"
#include "ssh/kex.hpp"
#include "ssh/messages.hpp"
#include "ssh/packet.hpp"
#include "ssh/version.hpp"
#include "ssh/wire.hpp"

namespace quorvel::ssh {
namespace {

// Takes two digits at a time; a last odd digit is dropped, so "abc" gives the single byte 0xab.
// Comparing i + 1 with the size keeps an empty string from wrapping below zero.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A read past the end gives an empty or zero value and marks the reader as failed. The mark stays,
// so a parser can do a row of reads and ask ok() once at the end.
TEST(SshWire, ReaderRefusesEveryReadPastTheEnd) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"short uint32", {0, 0, 1}},
      {"string longer than the packet", {0, 0, 0, 5, 'a', 'b'}},
      {"length near 4 GiB", {0xff, 0xff, 0xff, 0xfb, 'a'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.data);
    // The case with three bytes tries the integer, the others a string. In the last one the length
    // field says 4294967291 while one byte is left, so the length has to be compared with what
    // remains before it is used.
    ByteView got = c.data.size() == 3 ? (r.uint32(), ByteView{}) : r.string();
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.byte(), 0);  // stays failed
    EXPECT_FALSE(r.ok());
  }
  // The top bit of 0x80 is set, which makes this mpint negative. The reader refuses it, as the
  // numbers read here are magnitudes.
  Bytes negative = {0, 0, 0, 1, 0x80};
  Reader r(negative);
  r.mpint();
  EXPECT_FALSE(r.ok());
}

// Leading zeros are dropped, zero becomes an empty string, and a zero byte goes in front when the
// top bit is set. So {0x80, 1} is sent with length 3 as 0, 0x80, 1 and does not read as negative.
TEST(SshWire, MpintEncoding) {
  struct Case {
    Bytes magnitude, wire;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0, 0, 0x7f}, {0, 0, 0, 1, 0x7f}},
      {{0x80, 1}, {0, 0, 0, 3, 0, 0x80, 1}},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer(out).mpint(c.magnitude);
    EXPECT_EQ(out, c.wire);
    Reader r(out);
    ByteView back = r.mpint();
    EXPECT_TRUE(r.atEnd());
    // Reading gives back the shortest form, so the expected value loses its leading zeros before
    // the comparison: {0, 0, 0x7f} returns as {0x7f}.
    Bytes stripped = c.magnitude;
    while (!stripped.empty() && stripped[0] == 0) stripped.erase(stripped.begin());
    EXPECT_EQ(Bytes(back.begin(), back.end()), stripped);
  }
}

// A server may send other lines before its identification, a client may not. The line may end in
// LF alone, and the ending is not part of the text. "SS" can still become "SSH-", so it waits for
// more, while 300 or 2000 characters without a line end are invalid at once, which bounds how much
// gets buffered.
TEST(SshVersion, ScansIdentificationLines) {
  struct Case {
    std::string data;
    bool fromServer;
    VersionScan::Status status;
    std::string_view version;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian\r\nrest", true, VersionScan::version, "SSH-2.0-OpenSSH_9.2p1 Debian"},
      {"SSH-2.0-Go\n", false, VersionScan::version, "SSH-2.0-Go"},
      {"SSH-1.99-Old\r\n", false, VersionScan::version, "SSH-1.99-Old"},
      {"SSH-2.0-Partial", false, VersionScan::needMore, ""},
      {"SS", false, VersionScan::needMore, ""},
      {"Welcome\r\n", true, VersionScan::otherLine, ""},
      {"Welcome\r\n", false, VersionScan::invalid, ""},
      {"SSH-1.5-Old\r\n", true, VersionScan::invalid, ""},
      {"SSH-2.0-Bad\x01\r\n", true, VersionScan::invalid, ""},
      {"SSH-2.0-" + std::string(300, 'x'), true, VersionScan::invalid, ""},
      {std::string(2000, 'x'), true, VersionScan::invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    auto scan = scanVersionLine(asBytes(c.data), c.fromServer);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.text, c.version);
  }
}

TEST(SshCrypto, X25519MatchesRfc7748) {
  ASSERT_TRUE(crypto::init());
  // The copy has no bound of its own and the key starts out unset, so the text must hold exactly
  // the 64 digits of a 32-byte key.
  auto toKey = [](std::string_view hex) {
    crypto::X25519Key key;
    auto bytes = fromHex(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  };
  auto alice = toKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = toKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  crypto::X25519Key alicePublic, bobPublic, shared1, shared2;
  ASSERT_TRUE(crypto::x25519Base(alice, alicePublic));
  ASSERT_TRUE(crypto::x25519Base(bob, bobPublic));
  EXPECT_EQ(alicePublic, toKey("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bobPublic, toKey("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(crypto::x25519(alice, bobPublic, shared1));
  ASSERT_TRUE(crypto::x25519(bob, alicePublic, shared2));
  // One shared secret is held against the known value and the other against the first. Agreement
  // alone would not show a mistake that both sides make alike.
  EXPECT_EQ(shared1, toKey("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(shared1, shared2);
}

// A null mac marks a cipher that authenticates its packets itself.
struct Suite {
  const char* cipher;
  const char* mac;
};

constexpr Suite kSuites[] = {
    {"aes128-gcm@openssh.com", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
};

// The inputs are fixed, so sealer and opener get the same keys from one call, as the two ends of
// one direction would. The cipher is dereferenced without a check, so the suite must name one that
// findCipher knows.
DirectionKeys keysFor(const Suite& suite) {
  EXPECT_TRUE(crypto::init());
  const CipherSuite* cipher = findCipher(suite.cipher);
  const MacAlgorithm* mac = suite.mac ? findMac(suite.mac) : nullptr;
  Digest hash{};
  hash[0] = 42;
  Bytes secret = fromHex("0102030405060708");
  return deriveKeys(secret, hash, hash, *cipher, mac, true);
}

// Seals a run of packets of varied sizes into one stream.
Bytes sealRun(PacketSealer& sealer, const std::vector<Bytes>& payloads) {
  Bytes wire;
  // The numbering starts at 7 and grows by one per packet. Whoever opens the stream has to begin
  // with 7 as well, since the number goes into the check of most suites.
  std::uint32_t sequence = 7;
  for (const auto& payload : payloads) {
    // The sealed size depends on the suite and covers header, padding and tag. The payload is put
    // right behind the header, and seal() then works in place around it.
    std::size_t size = sealer.sealedSize(payload.size());
    Bytes packet(size);
    std::copy(payload.begin(), payload.end(), packet.begin() + kPacketHeader);
    EXPECT_TRUE(sealer.seal(packet.data(), payload.size(), sequence++));
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  return wire;
}

std::vector<Bytes> samplePayloads() {
  std::vector<Bytes> payloads;
  // The sizes lie around the 16-byte cipher block. The last one is a channel data message with 32
  // KiB of data and its 9 bytes of message type, channel number and length.
  for (std::size_t size : {1u, 2u, 15u, 16u, 17u, 255u, 1000u, 32768u + 9u}) {
    Bytes payload(size);
    // The size goes into the bytes, so these payloads differ in their first byte as well as in
    // length, and a mixed-up order would show.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    payloads.push_back(payload);
  }
  return payloads;
}

TEST(SshPacket, EverySuiteRoundTripsAlsoWhenBytesTrickleIn) {
  for (const auto& suite : kSuites) {
    SCOPED_TRACE(suite.cipher);
    auto keys = keysFor(suite);
    PacketSealer sealer;
    PacketOpener opener;
    ASSERT_TRUE(sealer.setKeys(keys));
    ASSERT_TRUE(opener.setKeys(keys));
    auto payloads = samplePayloads();
    Bytes wire = sealRun(sealer, payloads);
    // The opener sees the stream grow a few bytes at a time, as from a socket.
    std::size_t start = 0, visible = 0, index = 0;
    std::uint32_t sequence = 7;
    while (index < payloads.size()) {
      // The window grows by 1000 bytes, so the largest packet takes more than thirty rounds. The
      // opener is asked again about the same unfinished packet each time and must not lose its
      // place or decrypt a part twice.
      visible = std::min(wire.size(), visible + 1000);
      for (;;) {
        // The packet is opened in place: the payload is read from the same buffer afterwards.
        // After the last packet the view is empty, and the opener has to answer needMore to that
        // too.
        auto opened = opener.open(std::span(wire).subspan(start, visible - start), sequence);
        ASSERT_NE(opened.status, PacketOpener::Status::badMac);
        ASSERT_NE(opened.status, PacketOpener::Status::malformed);
        if (opened.status == PacketOpener::Status::needMore) break;
        Bytes got(wire.begin() + start + opened.payloadOffset,
                  wire.begin() + start + opened.payloadOffset + opened.payloadSize);
        EXPECT_EQ(got, payloads[index]);
        start += opened.consumed;
        ++index;
        ++sequence;
      }
    }
    EXPECT_EQ(start, wire.size());
  }
}

TEST(SshPacket, EveryChangedByteIsRefused) {
  for (const auto& suite : kSuites) {
    SCOPED_TRACE(suite.cipher);
    auto keys = keysFor(suite);
    PacketSealer sealer;
    ASSERT_TRUE(sealer.setKeys(keys));
    Bytes wire = sealRun(sealer, {Bytes(40, 0x55)});
    for (std::size_t at = 0; at < wire.size(); ++at) {
      // A new opener for each byte, so that neither the state nor the fault of the previous try
      // decides this one.
      PacketOpener opener;
      ASSERT_TRUE(opener.setKeys(keys));
      Bytes changed = wire;
      changed[at] ^= 0x01;
      auto opened = opener.open(changed, 7);
      // The status is left open on purpose: a changed length field may make the packet malformed
      // or have the opener wait for more, while other bytes fail the tag or MAC.
      EXPECT_NE(opened.status, PacketOpener::Status::ok) << "byte " << at;
    }
    // The right packet under the wrong sequence number is refused too.
    PacketOpener opener;
    ASSERT_TRUE(opener.setKeys(keys));
    Bytes copy = wire;
    // AES-GCM is left out because its nonce comes from a counter of its own and not from the
    // packet number, so the number passed in cannot expose the packet.
    if (keys.cipher != CipherId::aes128Gcm) EXPECT_NE(opener.open(copy, 8).status, PacketOpener::Status::ok);
  }
}

TEST(SshPacket, UnencryptedFramingLimits) {
  // Length field and body size are set apart, so a frame can claim more than it holds. The length
  // does not count its own four bytes, and the first byte of the body is the padding length.
  auto frame = [](std::uint32_t length, std::uint8_t padding, std::size_t bodySize) {
    Bytes packet(4 + bodySize, 0);
    putUint32(packet.data(), length);
    if (bodySize) packet[4] = padding;
    return packet;
  };
  // Unencrypted packets fill whole blocks of 8: length 12 gives 16 bytes, 13 gives 17. With length
  // 12, padding 11 leaves 12 - 1 - 11 = 0 payload bytes, and 10 leaves one. Adding 4 to 0xfffffffc
  // wraps to 0 in 32 bits, so the limit has to be tested before the sum.
  struct Case {
    const char* name;
    Bytes data;
    PacketOpener::Status status;
  } cases[] = {
      {"length beyond the limit", frame(kMaxPacketLength + 4, 4, 12), PacketOpener::Status::malformed},
      {"length near 4 GiB", frame(0xfffffffc, 4, 12), PacketOpener::Status::malformed},
      {"length not a whole block", frame(13, 4, 13), PacketOpener::Status::malformed},
      {"padding below four", frame(12, 3, 12), PacketOpener::Status::malformed},
      {"padding leaves no payload", frame(12, 11, 12), PacketOpener::Status::malformed},
      {"waits for the rest", frame(28, 4, 10), PacketOpener::Status::needMore},
      {"smallest packet", frame(12, 10, 12), PacketOpener::Status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketOpener opener;
    Bytes data = c.data;
    EXPECT_EQ(opener.open(data, 0).status, c.status);
  }
}

KexInit kexInitOf(const Bytes& payload) {
  auto parsed = parseKexInit(payload);
  EXPECT_TRUE(parsed);
  return *parsed;
}

// The client's order decides, not the server's. A MAC has to be agreed only if the chosen cipher
// needs one: the same two MAC lists are fine with chacha20-poly1305 and fail with aes128-ctr.
TEST(SshKex, NegotiationPicksTheClientsFirstCommonChoice) {
  OfferedAlgorithms full{{"curve25519-sha256", "curve25519-sha256@libssh.org"},
                         {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"},
                         {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"}};
  struct Case {
    const char* name;
    OfferedAlgorithms client, server;
    const char* cipher;  // nullptr: no agreement
    const char* mac;
  } cases[] = {
      {"defaults", full, full, "aes128-gcm@openssh.com", nullptr},
      {"client order wins", {full.kex, {"aes128-ctr", "aes128-gcm@openssh.com"}, full.macs}, full, "aes128-ctr",
       "hmac-sha2-256-etm@openssh.com"},
      {"plain mac", {full.kex, {"aes128-ctr"}, {"hmac-sha2-256"}}, full, "aes128-ctr", "hmac-sha2-256"},
      {"aead needs no common mac", {full.kex, {"chacha20-poly1305@openssh.com"}, {"hmac-sha2-256"}},
       {full.kex, full.ciphers, {"hmac-sha2-256-etm@openssh.com"}}, "chacha20-poly1305@openssh.com", nullptr},
      {"ctr without a common mac", {full.kex, {"aes128-ctr"}, {"hmac-sha2-256"}},
       {full.kex, full.ciphers, {"hmac-sha2-256-etm@openssh.com"}}, nullptr, nullptr},
      {"no common cipher", {full.kex, {"aes128-ctr"}, full.macs}, {full.kex, {"aes128-gcm@openssh.com"}, full.macs},
       nullptr, nullptr},
      {"no common kex", {{"curve25519-sha256"}, full.ciphers, full.macs},
       {{"curve25519-sha256@libssh.org"}, full.ciphers, full.macs}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag says whether the server is speaking. It selects the strict key exchange marker that
    // goes into the kex list, as the two checks at the end of the loop show.
    Bytes clientInit = buildKexInit(c.client, false), serverInit = buildKexInit(c.server, true);
    auto chosen = negotiate(kexInitOf(clientInit), kexInitOf(serverInit), false, false);
    if (!c.cipher) {
      EXPECT_FALSE(chosen);
      continue;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->cipherClientToServer->name, c.cipher);
    EXPECT_EQ(chosen->cipherServerToClient->name, c.cipher);
    // With such a cipher there is no MAC, and both sides of the comparison become empty text. A
    // string_view must not be built from a null pointer, hence the two conditions.
    EXPECT_EQ(chosen->macClientToServer ? chosen->macClientToServer->name : std::string_view(),
              c.mac ? std::string_view(c.mac) : std::string_view());
    EXPECT_TRUE(nameListHas(kexInitOf(clientInit).lists[KexInit::kex], kStrictKexClient));
    EXPECT_TRUE(nameListHas(kexInitOf(serverInit).lists[KexInit::kex], kStrictKexServer));
  }
}

TEST(SshMessages, UserauthRequestSignatureCoversTheRightBytes) {
  // The signature covers the request up to the signature field, so the prefix is built by itself
  // and its size is the value that signedPrefix must report.
  Bytes prefix;
  Writer(prefix).byte(msg::userauthRequest).string("orlix").string("ssh-connection").string("publickey").boolean(true)
      .string(kEd25519).string(ed25519KeyBlob(Bytes(32, 9)));
  Bytes request = prefix;
  Writer(request).string(ed25519SignatureBlob(Bytes(64, 1)));
  auto parsed = parseUserauthRequest(request);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user, "orlix");
  EXPECT_EQ(parsed->signedPrefix, prefix.size());
  EXPECT_TRUE(parseEd25519Key(parsed->keyBlob));
  EXPECT_TRUE(parseEd25519Signature(parsed->signature));
  // One extra byte behind a valid request is enough to refuse it. Otherwise data could travel
  // along that neither the parser nor the signature accounts for.
  request.push_back(0);  // trailing bytes
  EXPECT_FALSE(parseUserauthRequest(request));
  EXPECT_FALSE(parseEd25519Key(ed25519KeyBlob(Bytes(31, 9))));
}

}  // namespace
}  // namespace quorvel::ssh
