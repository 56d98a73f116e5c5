#include <gtest/gtest.h>

#include "crypto/gcrypt.hpp"

namespace quorvel::crypto {
namespace {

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
    std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());
    auto key = Ed25519Key::fromSeed(seed);
    ASSERT_TRUE(key);
    auto pub = fromHex(c.pub);
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key->publicKey().begin()));
    auto message = fromHex(c.message);
    auto signature = key->sign(message);
    ASSERT_TRUE(signature);
    auto expected = fromHex(c.signature);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), signature->begin()));
    EXPECT_TRUE(ed25519Verify(key->publicKey(), message, *signature));
    (*signature)[5] ^= 1;
    EXPECT_FALSE(ed25519Verify(key->publicKey(), message, *signature));
  }
}

// Parsed keys are kept between verifications: a kept key must still refuse
// what it did not sign, and keys that are not points of the curve, or other
// points, verify nothing, the first time and again.
TEST(Ed25519, KeptKeysStillDecideEveryVerification) {
  auto key = Ed25519Key::generate();
  ASSERT_TRUE(key);
  const Bytes message = fromHex("0102030405");
  auto signature = key->sign(message);
  ASSERT_TRUE(signature);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ed25519Verify(key->publicKey(), message, *signature));
    EXPECT_FALSE(ed25519Verify(key->publicKey(), fromHex("0102030406"), *signature));
    for (std::uint8_t fill = 0; fill < 24; ++fill) {
      Ed25519Public other{};
      other.fill(fill);
      other[31] &= 0x7f;
      EXPECT_FALSE(ed25519Verify(other, message, *signature)) << int(fill);
    }
  }
  // Points with a small coordinate (y = 0, 1, 2, p - 1) make libgcrypt abort
  // the process in its arithmetic; they must be refused, not computed with.
  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "0200000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    Ed25519Public other{};
    auto bytes = fromHex(small);
    std::copy(bytes.begin(), bytes.end(), other.begin());
    EXPECT_FALSE(ed25519Verify(other, message, *signature)) << small;
  }
  auto copy = *key;
  auto again = copy.sign(message);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *signature);
}

TEST(Sha256, KnownDigest) {
  auto digest = sha256(asBytes("abc"));
  auto expected = fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest.begin()));
}

}  // namespace
}  // namespace quorvel::crypto
