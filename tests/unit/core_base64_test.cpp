// Base64 in both alphabets: round trips, known encodings, and strict
// decoding that takes only canonical texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/base64.hpp"

namespace quorvel::base64 {
namespace {

std::string sampleBytes(std::size_t length) {
  std::string bytes;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t length = 0; length <= 70; ++length) {
    const std::string bytes = sampleBytes(length);
    const std::string std = encodeStd(bytes);
    const std::string url = encodeUrl(bytes);
    EXPECT_EQ(std.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(url.size(), (length * 8 + 5) / 6);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(decodeStd(std).value(), bytes);
    EXPECT_EQ(decodeUrl(url).value(), bytes);
    EXPECT_EQ(encodeStd(asBytes(bytes)), std);
    EXPECT_EQ(encodeUrl(asBytes(bytes)), url);
  }
}

TEST(Base64, DecodesIntoTheRoomOfAString) {
  std::string out = "what was here before";
  out.reserve(100);
  const char* room = out.data();
  ASSERT_TRUE(decodeStdInto("Zm9vYmFyIGJhciBiYXogcXV1eA==", out).has_value());
  EXPECT_EQ(out, "foobar bar baz quux");
  EXPECT_EQ(out.data(), room);
  EXPECT_FALSE(decodeStdInto("Zh==", out).has_value());
  EXPECT_FALSE(decodeStdInto("Zg", out).has_value());
}

TEST(Base64, KnownEncodings) {
  EXPECT_EQ(encodeStd(""), "");
  EXPECT_EQ(encodeStd("f"), "Zg==");
  EXPECT_EQ(encodeStd("fo"), "Zm8=");
  EXPECT_EQ(encodeStd("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encodeStd("\xfb\xff"), "+/8=");
  EXPECT_EQ(encodeUrl("\xfb\xff"), "-_8");
  EXPECT_EQ(encodeUrl("fo"), "Zm8");
}

TEST(Base64, DeviceIdIs43CharactersWithZeroSpareBits) {
  const std::string key = sampleBytes(32);
  const std::string id = encodeUrl(key);
  ASSERT_EQ(id.size(), 43u);
  EXPECT_NE(std::string_view("AEIMQUYcgkosw048").find(id.back()), std::string_view::npos);
  EXPECT_EQ(decodeUrl(id).value(), key);
  // The same ID with spare bits set is another text for the same bytes.
  std::string other = id;
  other.back() = static_cast<char>(other.back() + 1);
  EXPECT_FALSE(decodeUrl(other).has_value());
}

TEST(Base64, StrictDecoding) {
  const struct {
    std::string_view text;
    bool std;  // standard alphabet with padding, else URL-safe without
    bool valid;
  } cases[] = {
      {"", true, true},
      {"Zg==", true, true},
      {"Zm8=", true, true},
      {"Zm9vYmFy", true, true},
      {"+/8=", true, true},
      {"Zg", true, false},        // padding missing
      {"Zg=", true, false},       // padding short
      {"Zg===", true, false},     // padding long
      {"Zm8==", true, false},
      {"Zm9vYmFy====", true, false},
      {"Z===", true, false},      // a single character in the last group
      {"Zg==Zg==", true, false},  // padding inside
      {"=Zg=", true, false},
      {"Zh==", true, false},      // non-zero spare bits
      {"Zm9=", true, false},
      {"-_8=", true, false},      // URL alphabet
      {"Zm9v\r\nYmFy", true, false},
      {"Zm9vYmFy\n", true, false},
      {"Zm9v YmFy", true, false},
      {std::string_view("Zg=\0", 4), true, false},
      {"Zm8", false, true},
      {"-_8", false, true},
      {"Zg", false, true},
      {"Zm8=", false, false},     // no padding in URL-safe form
      {"+/8", false, false},      // standard alphabet
      {"Z", false, false},
      {"Zm9vY", false, false},
      {"Zh", false, false},       // non-zero spare bits
      {"Zm9", false, false},
      {"Zm9v\nYmFy", false, false},
  };
  for (const auto& c : cases) {
    const auto result = c.std ? decodeStd(c.text) : decodeUrl(c.text);
    EXPECT_EQ(result.has_value(), c.valid) << c.text << (c.std ? " (std)" : " (url)");
    if (result) {
      EXPECT_EQ(c.std ? encodeStd(*result) : encodeUrl(*result), c.text);
    } else {
      EXPECT_FALSE(result.error().message.empty());
    }
  }
}

// Every text that decodes is the one encoding of its bytes, so a caller
// need not encode again to check that. Tried on every text of one and two
// groups over characters that cover the padding and the spare bits.
TEST(Base64, DecodesOnlyCanonicalTexts) {
  const std::string_view alphabet = "ABQw/=";
  for (std::size_t length : {4u, 8u}) {
    std::string text(length, 'A');
    std::size_t total = 1;
    for (std::size_t i = 0; i < length; ++i) total *= alphabet.size();
    for (std::size_t n = 0; n < total; ++n) {
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size())
        text[i] = alphabet[rest % alphabet.size()];
      const auto decoded = decodeStd(text);
      if (decoded) EXPECT_EQ(encodeStd(*decoded), text);
      // Flipping the last character's low bit gives a text that decodes to
      // the same bytes only if spare bits were ignored.
      std::string other = text;
      other.back() = static_cast<char>(other.back() ^ 1);
      if (decoded && other != text) {
        const auto again = decodeStd(other);
        if (again) EXPECT_NE(*again, *decoded) << text;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::base64
