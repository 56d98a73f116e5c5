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

// Clips of several megabytes pass through here more than once per message,
// so both directions write into a buffer sized in advance, four characters
// or three bytes at a time.
std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const std::size_t tail = rest == 0 ? 0 : (padded ? 4 : rest + 1);
  std::string out(whole * 4 + tail, padding);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  const char* a = alphabet.data();
  for (std::size_t g = 0; g < whole; ++g, s += 3, o += 4) {
    const std::uint32_t group = (s[0] << 16) | (s[1] << 8) | s[2];
    o[0] = a[group >> 18];
    o[1] = a[(group >> 12) & 0x3F];
    o[2] = a[(group >> 6) & 0x3F];
    o[3] = a[group & 0x3F];
  }
  if (rest == 0) return out;
  std::uint32_t group = s[0] << 16;
  if (rest == 2) group |= s[1] << 8;
  o[0] = a[group >> 18];
  o[1] = a[(group >> 12) & 0x3F];
  if (rest == 2) o[2] = a[(group >> 6) & 0x3F];
  return out;  // the padding is already in place
}

// Writes the bytes of `whole` full groups and a final partial group of
// `rest` characters to o; false for a character outside the alphabet or
// non-zero spare bits.
bool decodeGroups(const unsigned char* t, std::size_t whole, std::size_t rest, const DecodeTable& table,
                  char* o) {
  // Any character outside the alphabet sets the high bits of `bad`.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < whole; ++g, t += 4, o += 3) {
    const std::uint32_t v0 = table[t[0]], v1 = table[t[1]], v2 = table[t[2]], v3 = table[t[3]];
    bad |= v0 | v1 | v2 | v3;
    const std::uint32_t group = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    o[0] = static_cast<char>(group >> 16);
    o[1] = static_cast<char>(group >> 8);
    o[2] = static_cast<char>(group);
  }
  if (bad & 0xC0) return false;
  if (rest == 0) return true;
  const std::uint32_t v0 = table[t[0]], v1 = table[t[1]], v2 = rest == 3 ? table[t[2]] : 0;
  if ((v0 | v1 | v2) & 0xC0) return false;
  const std::uint32_t group = (v0 << 18) | (v1 << 12) | (v2 << 6);
  o[0] = static_cast<char>(group >> 16);
  if (rest == 3) o[1] = static_cast<char>(group >> 8);
  // The spare bits of a final partial group must be zero, or the text would
  // not be the canonical encoding of its bytes.
  const std::uint32_t spare = rest == 2 ? (group & 0xFFFF) : (group & 0xFF);
  return spare == 0;
}

Result<> decode(std::string_view text, const DecodeTable& table, bool padded, std::string& out) {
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

  const std::size_t whole = dataLength / 4;
  const std::size_t rest = dataLength % 4;  // 0, 2 or 3 characters: 0, 1 or 2 bytes
  const std::size_t size = whole * 3 + (rest == 0 ? 0 : rest - 1);
  bool good = false;
  // Every byte is written once, without clearing the room first.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    good = decodeGroups(reinterpret_cast<const unsigned char*>(text.data()), whole, rest, table, o);
    return size;
  });
  if (!good) return fail(invalidText);
  return {};
}

Result<std::string> decode(std::string_view text, const DecodeTable& table, bool padded) {
  std::string out;
  if (auto done = decode(text, table, padded, out); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::string encodeStd(std::string_view bytes) { return encode(bytes, stdAlphabet, true); }
std::string encodeStd(ByteView bytes) { return encodeStd(asText(bytes)); }
std::string encodeUrl(std::string_view bytes) { return encode(bytes, urlAlphabet, false); }
std::string encodeUrl(ByteView bytes) { return encodeUrl(asText(bytes)); }

Result<std::string> decodeStd(std::string_view text) { return decode(text, stdTable, true); }
Result<> decodeStdInto(std::string_view text, std::string& out) { return decode(text, stdTable, true, out); }
Result<std::string> decodeUrl(std::string_view text) { return decode(text, urlTable, false); }

}  // namespace quorvel::base64
