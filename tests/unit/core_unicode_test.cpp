// UTF-8 decoding and encoding, and the Unicode tables: format characters,
// white space and case folding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace quorvel::unicode {
namespace {

// Gathers just the code points and drops the valid flag, so a replaced byte and a real U+FFFD look
// alike in the result.
std::vector<char32_t> decodeAll(std::string_view text) {
  std::vector<char32_t> out;
  for (const Decoded d : CodePoints(text)) out.push_back(d.codePoint);
  return out;
}

// One expected list per row drives four functions: the decoder, the counter, the repair and the
// validity check. The lists hold one U+FFFD for each byte of a broken sequence, not one for the
// whole sequence.
TEST(Utf8, DecodesAndReplacesEachInvalidByte) {
  const char32_t bad = replacementCharacter;
  const struct {
    // Built from a plain literal, whose length ends at the first NUL, so a row cannot hold a zero
    // byte this way.
    std::string_view text;
    std::vector<char32_t> codePoints;
  } cases[] = {
      {"", {}},
      {"a\u00e9\u20ac\U0001F600", {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}},
      {"\x7f\xc2\x80\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", {0x7F, 0x80, 0x7FF, 0xFFFF, 0x10FFFF}},
      {"\xff", {bad}},
      {"\x80", {bad}},
      {"\xc0\x80", {bad, bad}},               // overlong
      {"\xe0\x80\xaf", {bad, bad, bad}},      // overlong
      {"\xed\xa0\x80", {bad, bad, bad}},      // surrogate
      {"\xf4\x90\x80\x80", {bad, bad, bad, bad}},  // above U+10FFFF
      {"\xf5\x80", {bad, bad}},
      {"\xe2\x82", {bad, bad}},               // truncated
      {"\xe2\x82z", {bad, bad, U'z'}},
      {"\xf0\x9f\x98", {bad, bad, bad}},
      {"a\xef\xbf\xbd" "b", {U'a', bad, U'b'}},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAll(c.text), c.codePoints) << testing::PrintToString(c.text);
    EXPECT_EQ(countCodePoints(c.text), c.codePoints.size());
    std::string reencoded;
    for (char32_t cp : c.codePoints) appendUtf8(reencoded, cp);
    EXPECT_EQ(toValidUtf8(c.text), reencoded);
    // Text is valid exactly when re-encoding gives the same bytes back. "\xe2\x82z" has 3 bytes
    // but re-encodes to 7 (twice EF BF BD, then z), so it is invalid; the row with a real U+FFFD
    // comes back unchanged and must pass.
    EXPECT_EQ(validUtf8(c.text), reencoded == c.text);
  }
}

// Long ASCII runs are passed over in steps: a sequence at any place of a
// long text, inside a step, across its end or in the tail, is still judged.
TEST(Utf8, SequencesInsideLongAsciiTexts) {
  const struct {
    std::string_view sequence;
    bool valid;
  } cases[] = {{"\xc3\xa4", true}, {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xc3", false},
               {"\xed\xa0\x80", false}, {"\xe2\x82", false}, {"\x80", false}};
  for (const auto& c : cases)
    for (std::size_t at : {0, 1, 30, 31, 32, 33, 63, 64, 95, 97}) {
      std::string text(100, 'a');
      // Overwrites as many letters as the sequence has bytes, so the length stays 100. The
      // exception is the four-byte sequence at 97, where three letters are left to replace and the
      // text grows to 101. At 31 a two-byte sequence covers bytes 31 and 32.
      text.replace(at, c.sequence.size(), c.sequence);
      EXPECT_EQ(validUtf8(text), c.valid) << testing::PrintToString(std::string(c.sequence)) << " at " << at;
      EXPECT_EQ(validUtf8(text), toValidUtf8(text) == text);
    }
  EXPECT_TRUE(validUtf8(std::string(1000, 'a')));
}

// Positions are byte offsets, not counts of code points. The broken byte at 1 moves the iterator
// by one byte, so the two-byte letter after it starts at 2.
TEST(Utf8, IteratorReportsPositions) {
  const std::string_view text = "a\xff\u00e9";
  std::vector<std::size_t> positions;
  std::vector<bool> valid;
  // The begin and end iterators come from two separate temporaries, so they must outlive the
  // CodePoints that made them and compare by their place in the text.
  for (auto it = CodePoints(text).begin(); it != CodePoints(text).end(); ++it) {
    positions.push_back(it.position());
    valid.push_back(it->valid);
  }
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(valid, (std::vector<bool>{true, false, true}));
}

// The inputs are the first surrogate and the first value past U+10FFFF. Each must add one U+FFFD,
// not be dropped.
TEST(Utf8, AppendRefusesSurrogatesAndOutOfRange) {
  std::string out;
  appendUtf8(out, 0xD800);
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\ufffd\ufffd");
}

TEST(Unicode, FormatCharacters) {
  for (char32_t cp : {0x00AD, 0x061C, 0x180E, 0x200B, 0x200F, 0x202A, 0x202E, 0x2060, 0x2064,
                      0x2066, 0x206F, 0xFEFF, 0xE0001, 0xE007F}) {
    // The cast hands the stream a plain integer, which std::hex can format.
    EXPECT_TRUE(isFormat(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Several of these border on the accepted ones: 0x200A lies just below 0x200B, 0x2065 between
  // 0x2064 and 0x2066, and 0xE0000 just below 0xE0001. 0x110000 is no code point at all and still
  // needs a plain false.
  for (char32_t cp : {0x0000, 0x0041, 0x00A0, 0x2028, 0x2065, 0x200A, 0xFFFD, 0xE0000, 0x10FFFF,
                      0x110000}) {
    EXPECT_FALSE(isFormat(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Unicode, WhiteSpace) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(isWhiteSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // 0x180E, 0x200B, 0x2060 and 0xFEFF are format characters in the test above and must not count
  // as white space as well.
  for (char32_t cp : {0x00, 0x08, 0x1F, 0x41, 0x180E, 0x200B, 0xFEFF, 0x2060, 0x3001}) {
    EXPECT_FALSE(isWhiteSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(trimWhiteSpace(" \t\n\u00a0\u3000 a b\u2028\r "), "a b");
  EXPECT_EQ(trimWhiteSpace("\u00a0\n \u2029"), "");
  EXPECT_EQ(trimWhiteSpace("\u200bx\u200b"), "\u200bx\u200b");
  // Broken bytes are no white space, also where they precede a space.
  EXPECT_EQ(trimWhiteSpace("\xa0x\xe3\x80"), "\xa0x\xe3\x80");
  // The text ends in 80 E3 80 80. Trimming from the end must take the last three bytes as U+3000
  // and leave the stray 80 before them.
  EXPECT_EQ(trimWhiteSpace("x\x80\u3000"), "x\x80");
}

// Simple folding maps one code point to one code point. Several may share a result: 0x03A3 and
// 0x03C2 both give 0x03C3.
TEST(Unicode, SimpleCaseFolding) {
  const struct {
    char32_t cp;
    char32_t folded;
  } cases[] = {
      {U'A', U'a'},          {U'a', U'a'},          {U'Z', U'z'},
      {U'0', U'0'},          {0x212A, U'k'},        {0x017F, U's'},
      {0x00C4, 0x00E4},      {0x0178, 0x00FF},      {0x03A3, 0x03C3},
      {0x03C2, 0x03C3},      {0x1E9E, 0x00DF},      {0x00DF, 0x00DF},  // only a full folding
      {0x0130, 0x0130},      {0x0100, 0x0101},      {0x0101, 0x0101},
      {0x10400, 0x10428},    {0x1E921, 0x1E943},    {0x2126, 0x03C9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(simpleFold(c.cp)), static_cast<unsigned>(c.folded))
        << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(Unicode, EqualFold) {
  EXPECT_TRUE(equalFold("Kind", "kind"));
  // U+212A takes three bytes and k takes one, so equal texts can differ in byte length and a
  // comparison of sizes must not decide early.
  EXPECT_TRUE(equalFold("\u212Aind", "kind"));
  EXPECT_TRUE(equalFold("ha\u017Fh", "HASH"));
  EXPECT_TRUE(equalFold("\u03a3\u03c3\u03c2", "\u03c3\u03c2\u03a3"));
  EXPECT_TRUE(equalFold("\u1e9e", "\u00df"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_TRUE(equalFold("\xff", "\xfe"));  // both count as U+FFFD
  EXPECT_FALSE(equalFold("\u00df", "ss"));
  // The longer text stands on the right here and in the next check too, so a shared beginning is
  // not enough.
  EXPECT_FALSE(equalFold("kind", "kinds"));
  EXPECT_FALSE(equalFold("kin", "kind"));
  EXPECT_FALSE(equalFold("id", "\u0130d"));
  EXPECT_FALSE(equalFold("duration_ms", "duration-ms"));
}

}  // namespace
}  // namespace quorvel::unicode
