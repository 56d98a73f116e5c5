// The crypto module: Ed25519 against the RFC 8032 vectors and with kept keys,
// libsodium's curves checked against libgcrypt's and refusing points of small
// order, and SHA-256.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/cipher.hpp"
#include "crypto/gcrypt.hpp"

namespace quorvel::crypto {
namespace {

// Takes two digits at a time, so "72" gives the single byte 0x72 and an empty string gives no
// bytes. A lone last digit is ignored, and a pair such as "zz" makes std::stoi throw.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, MatchesRfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *message, *signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    Ed25519Seed seed;
    auto seedBytes = fromHex(c.seed);
    // std::copy checks no bounds, and the seed starts out uninitialised, so the hex of each row
    // must decode to exactly the size of the seed.
    std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());
    auto key = Ed25519Key::fromSeed(seed);
    ASSERT_TRUE(key);
    auto pub = fromHex(c.pub);
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key->publicKey().begin()));
    auto message = fromHex(c.message);
    auto signature = key->sign(message);
    ASSERT_TRUE(signature);
    auto expected = fromHex(c.signature);
    // Ed25519 signatures are deterministic, so the bytes can be compared with the vector and not
    // just verified.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), signature->begin()));
    EXPECT_TRUE(ed25519Verify(key->publicKey(), message, *signature));
    (*signature)[5] ^= 1;
    // The flipped bit is in byte 5, within R, the first 32 bytes of the signature. Key and message
    // still match, so the refusal rests on the signature alone.
    EXPECT_FALSE(ed25519Verify(key->publicKey(), message, *signature));
  }
}

// A key refuses what it did not sign, and keys that are not points of the
// curve, or other points, verify nothing, the first time and again.
TEST(Ed25519, KeptKeysStillDecideEveryVerification) {
  auto key = Ed25519Key::generate();
  ASSERT_TRUE(key);
  const Bytes message = fromHex("0102030405");
  auto signature = key->sign(message);
  ASSERT_TRUE(signature);
  // The second round repeats each question after the first has been answered, so anything kept
  // about a key must change no result.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ed25519Verify(key->publicKey(), message, *signature));
    // Same key and signature, with the last message byte changed from 05 to 06: having just
    // accepted the key must not carry over to another message.
    EXPECT_FALSE(ed25519Verify(key->publicKey(), fromHex("0102030406"), *signature));
    for (std::uint8_t fill = 0; fill < 24; ++fill) {
      Ed25519Public other{};
      other.fill(fill);
      other[31] &= 0x7f;
      // The conversion to int prints the fill as a number, since std::uint8_t would be printed as
      // a character.
      EXPECT_FALSE(ed25519Verify(other, message, *signature)) << int(fill);
    }
  }
  // Points with a small coordinate (y = 0, 1, 2, p - 1), among them points of
  // small order, are refused.
  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "0200000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    // Encoded points are little-endian, so the string that starts with ec and ends with 7f is
    // 2^255 - 20, one less than the field prime 2^255 - 19.
    Ed25519Public other{};
    auto bytes = fromHex(small);
    std::copy(bytes.begin(), bytes.end(), other.begin());
    EXPECT_FALSE(ed25519Verify(other, message, *signature)) << small;
  }
  // A copied key must carry everything signing needs. As signing is deterministic, its signature
  // equals the one from the original.
  auto copy = *key;
  auto again = copy.sign(message);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *signature);
}

// libgcrypt's own X25519 and Ed25519, against which the libsodium ones that
// the program uses are checked.
namespace gcrypt {

// Owns one libgcrypt S-expression and releases it at the end of its scope. Releasing null does
// nothing, so one that was never filled is fine. Each stays where it was made, since a copy would
// release the same value again.
struct Sexp {
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

// Clamps the scalar as X25519 prescribes: the low three bits are cleared, bit 255 is cleared and
// bit 254 is set. A first byte of 0xff becomes 0xf8, and a last byte of 0x00 becomes 0x40. The
// scalar is taken by value, so the caller's key keeps its bytes.
X25519Key x25519(X25519Key scalar, const X25519Key& point) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  X25519Key out{};
  EXPECT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), point.data()), 0u);
  return out;
}

Ed25519Signature sign(const Ed25519Seed& seed, ByteView message) {
  Sexp key, data, signature;
  EXPECT_EQ(gcry_sexp_build(&key.value, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32,
                            seed.data()),
            0u);
  // Each %b reads an int length and then a pointer from the variable arguments, hence the cast: a
  // std::size_t passed there would not match the type that is read.
  EXPECT_EQ(gcry_sexp_build(&data.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                            static_cast<int>(message.size()), message.data()),
            0u);
  EXPECT_EQ(gcry_pk_sign(&signature.value, data.value, key.value), 0u);
  Ed25519Signature out{};
  const char* names[] = {"r", "s"};
  for (int half = 0; half < 2; ++half) {
    // Lives for one turn of the loop. The bytes read below point into it, so they must be copied
    // out before the turn ends.
    Sexp element;
    element.value = gcry_sexp_find_token(signature.value, names[half], 0);
    std::size_t length = 0;
    const char* bytes = element.value ? gcry_sexp_nth_data(element.value, 1, &length) : nullptr;
    EXPECT_TRUE(bytes && length <= 32);
    // EXPECT_TRUE reports but does not stop, so the condition is tested again before copying. With
    // 32 bytes each, r fills bytes 0 to 31 and s bytes 32 to 63.
    if (bytes && length <= 32) std::memcpy(out.data() + 32 * half + (32 - length), bytes, length);
  }
  return out;
}

// False means either that an expression could not be built or that the signature was refused. The
// tests therefore also expect true for a good signature, which shows that the expressions build.
bool verify(const Ed25519Public& publicKey, ByteView message, const Ed25519Signature& signature) {
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.value, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      publicKey.data()) ||
      gcry_sexp_build(&data.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) ||
      gcry_sexp_build(&sig.value, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  return gcry_pk_verify(sig.value, data.value, key.value) == 0;
}

}  // namespace gcrypt

// The same X25519 secrets and public values from both libraries; each
// library verifies the other's signatures (which, being deterministic, are
// the same bytes), and both refuse a signature, a message or a key with one
// bit flipped.
TEST(Curves, LibsodiumAgreesWithLibgcrypt) {
  ASSERT_TRUE(init());
  for (int round = 0; round < 6; ++round) {
    X25519Key ours{}, theirs{};
    ASSERT_TRUE(randomBytes(ours));
    ASSERT_TRUE(randomBytes(theirs));
    // Sets the first byte to 9 and the rest to zero, which in little-endian is 9, the base point
    // of X25519.
    X25519Key base{9}, ourPublic{}, theirPublic{}, ourShared{};
    ASSERT_TRUE(x25519Base(ours, ourPublic));
    EXPECT_EQ(ourPublic, gcrypt::x25519(ours, base));
    theirPublic = gcrypt::x25519(theirs, base);
    ASSERT_TRUE(x25519(ours, theirPublic, ourShared));
    // Both sides of one exchange: our secret with their public value in one library, their secret
    // with our public value in the other. They must meet in the same shared secret.
    EXPECT_EQ(ourShared, gcrypt::x25519(theirs, ourPublic)) << round;

    Ed25519Seed seed{};
    ASSERT_TRUE(randomBytes(seed));
    auto key = Ed25519Key::fromSeed(seed);
    ASSERT_TRUE(key);
    // The lengths are 1, 98, 195, 292, 389 and 486. The message is never empty, so the byte
    // changed in its middle below exists.
    Bytes message(round * 97 + 1);
    ASSERT_TRUE(randomBytes(message));
    auto signature = key->sign(message);
    ASSERT_TRUE(signature);
    Ed25519Signature theirSignature = gcrypt::sign(seed, message);
    EXPECT_EQ(*signature, theirSignature);
    EXPECT_TRUE(gcrypt::verify(key->publicKey(), message, *signature));
    EXPECT_TRUE(ed25519Verify(key->publicKey(), message, theirSignature));

    // Runs through 3, 11, 19 up to 43, which is bit 3 of bytes 0 to 5, so this flip falls in R.
    const std::size_t bit = 8 * round + 3;
    Ed25519Signature flipped = theirSignature;
    flipped[bit / 8 % flipped.size()] ^= 1 << (bit % 8);
    EXPECT_FALSE(ed25519Verify(key->publicKey(), message, flipped));
    EXPECT_FALSE(gcrypt::verify(key->publicKey(), message, flipped));
    // Starts again from the good signature, so that the flip in S is the sole difference.
    flipped = theirSignature;
    flipped[32 + round] ^= 0x10;  // in S
    EXPECT_FALSE(ed25519Verify(key->publicKey(), message, flipped));
    EXPECT_FALSE(gcrypt::verify(key->publicKey(), message, flipped));
    Bytes changed = message;
    changed[changed.size() / 2] ^= 0x80;
    EXPECT_FALSE(ed25519Verify(key->publicKey(), changed, theirSignature));
    EXPECT_FALSE(gcrypt::verify(key->publicKey(), changed, *signature));
    // A changed key may no longer be a point of the curve. Both libraries must answer false
    // whether they reject the key itself or the signature under it.
    Ed25519Public otherKey = key->publicKey();
    otherKey[round] ^= 2;
    EXPECT_FALSE(ed25519Verify(otherKey, message, theirSignature));
    EXPECT_FALSE(gcrypt::verify(otherKey, message, *signature));
  }
}

// A peer's point of small order makes the shared secret all zeros, whatever
// our scalar; the key exchange relies on x25519 refusing it (RFC 8731 3).
TEST(Curves, X25519RefusesPointsOfSmallOrder) {
  // Any scalar will do: clamping makes it a multiple of 8, and the order of these points divides
  // 8, so the product is always the neutral element.
  X25519Key scalar{};
  ASSERT_TRUE(randomBytes(scalar));
  for (std::string_view hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                               "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    X25519Key point{}, shared{};
    Bytes bytes = fromHex(hex);
    std::copy(bytes.begin(), bytes.end(), point.begin());
    // The return value is what counts here; the contents of shared are not looked at.
    EXPECT_FALSE(x25519(scalar, point, shared)) << hex;
  }
}

TEST(Sha256, KnownDigest) {
  // The expected digest is that of the three letters alone, so asBytes must leave out the closing
  // NUL of the literal.
  auto digest = sha256(asBytes("abc"));
  auto expected = fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest.begin()));
}

}  // namespace
}  // namespace quorvel::crypto
