/*
 * Decodes, checks, repairs and writes UTF-8 around one strict decoder. The decoder reads a single
 * sequence from the front of a view and reports how many bytes it took, and the loops over whole
 * texts advance by that length. A broken byte takes exactly one, so such a loop moves on and tries
 * again at the very next byte. No state is kept between calls.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel::unicode {

namespace {

constexpr Decoded invalidByte{replacementCharacter, 1, false};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) noexcept {
  return byte >= low && byte <= high;
}

}  // namespace

Decoded decodeUtf8(std::string_view text) noexcept {
  if (text.empty()) return Decoded{replacementCharacter, 0, false};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = s[0];
  if (lead < 0x80) return Decoded{lead, 1, true};

  // The allowed range of the second byte excludes overlong forms, surrogates
  // and values above U+10FFFF; later bytes are plain continuation bytes.
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch with stray
  // continuation bytes and F5 to FF.
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
    cp = lead & 0x1F;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return invalidByte;
  }
  // The size is tested first, so s[1] and the later bytes are not read past the end. A cut-off
  // sequence gives up only its lead byte here; the bytes after it are judged anew.
  if (text.size() < length || !inRange(s[1], secondLow, secondHigh)) return invalidByte;
  // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, the
  // euro sign.
  cp = (cp << 6) | (s[1] & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(s[i], 0x80, 0xBF)) return invalidByte;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  return Decoded{cp, length, true};
}

bool validUtf8(std::string_view text) noexcept {
  // ASCII, a clip's base64 text above all, is passed over 32 bytes a step.
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  constexpr std::size_t kStep = 4 * sizeof(std::uint64_t);
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + kStep <= text.size()) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + i, sizeof w);
      // One set high bit among the 32 bytes sends the loop to the single-byte path below, which
      // retries the wide step after each code point.
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) == 0) {
        i += kStep;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeUtf8(text.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > maxCodePoint) cp = replacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toValidUtf8(std::string_view text) {
  if (validUtf8(text)) return std::string(text);
  std::string out;
  // Only a starting size: a bad byte grows from one byte to three, so the string may still have to
  // grow.
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decodeUtf8(text.substr(i));
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      appendUtf8(out, replacementCharacter);
    }
    i += d.length;
  }
  return out;
}

std::size_t countCodePoints(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The bytes 61 FF E2 82 AC advance by 1, 1 and 3 and count as three.
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decodeUtf8(text.substr(i)).length;
    ++count;
  }
  return count;
}

}  // namespace quorvel::unicode
