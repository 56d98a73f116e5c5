#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvel::base64 {

namespace {

constexpr std::string_view stdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char padding = '=';
constexpr std::uint8_t notInAlphabet = 0xFF;

const char* const invalidText = "Die Base64-Daten sind ungültig.";

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(notInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable stdTable = makeDecodeTable(stdAlphabet);
constexpr DecodeTable urlTable = makeDecodeTable(urlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += alphabet[(group >> 6) & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = s[i] << 16;
  if (rest == 2) group |= s[i + 1] << 8;
  out += alphabet[(group >> 18) & 0x3F];
  out += alphabet[(group >> 12) & 0x3F];
  if (rest == 2) out += alphabet[(group >> 6) & 0x3F];
  if (padded) out.append(3 - rest, padding);
  return out;
}

Result<std::string> decode(std::string_view text, const DecodeTable& table, bool padded) {
  std::size_t dataLength = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return fail(invalidText);
    // At most two padding characters, and only at the very end.
    if (dataLength > 0 && text[dataLength - 1] == padding) --dataLength;
    if (dataLength > 0 && text[dataLength - 1] == padding && text.size() - dataLength == 1) {
      --dataLength;
    }
  }
  // A final group of one character would carry less than one byte.
  if (dataLength % 4 == 1) return fail(invalidText);

  std::string out;
  out.reserve(dataLength / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(text[i])];
    if (value == notInAlphabet) return fail(invalidText);
    group = (group << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  // The spare bits of a final partial group must be zero, or the text would
  // not be the canonical encoding of its bytes.
  if (bits > 0 && (group & ((1u << bits) - 1)) != 0) return fail(invalidText);
  return out;
}

}  // namespace

std::string encodeStd(std::string_view bytes) { return encode(bytes, stdAlphabet, true); }
std::string encodeStd(ByteView bytes) { return encodeStd(asText(bytes)); }
std::string encodeUrl(std::string_view bytes) { return encode(bytes, urlAlphabet, false); }
std::string encodeUrl(ByteView bytes) { return encodeUrl(asText(bytes)); }

Result<std::string> decodeStd(std::string_view text) { return decode(text, stdTable, true); }
Result<std::string> decodeUrl(std::string_view text) { return decode(text, urlTable, false); }

}  // namespace quorvel::base64
