#include "core/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Defined in the generated unicode_tables.cpp: sorted, disjoint ranges.
namespace quorvel::unicode::tables {
extern const std::uint32_t formatRanges[];  // first, last
extern const std::size_t formatRangesCount;
extern const std::uint32_t whiteSpaceRanges[];  // first, last
extern const std::size_t whiteSpaceRangesCount;
extern const std::int32_t foldRanges[];  // first, last, offset, stride
extern const std::size_t foldRangesCount;
}  // namespace quorvel::unicode::tables

namespace quorvel::unicode {

namespace {

// Index of the last range whose first code point is <= cp, or count when cp
// lies before every range. Entries are `width` values wide, the first being
// the range's first code point.
template <class T>
std::size_t findRange(const T* table, std::size_t count, std::size_t width, char32_t cp) noexcept {
  std::size_t low = 0, high = count;  // answer in [low - 1, high)
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (static_cast<char32_t>(table[mid * width]) <= cp) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low == 0 ? count : low - 1;
}

bool inRanges(const std::uint32_t* table, std::size_t count, char32_t cp) noexcept {
  const std::size_t i = findRange(table, count, 2, cp);
  return i != count && cp <= table[i * 2 + 1];
}

}  // namespace

bool isFormat(char32_t cp) noexcept {
  return inRanges(tables::formatRanges, tables::formatRangesCount, cp);
}

bool isWhiteSpace(char32_t cp) noexcept {
  return inRanges(tables::whiteSpaceRanges, tables::whiteSpaceRangesCount, cp);
}

char32_t simpleFold(char32_t cp) noexcept {
  const std::size_t i = findRange(tables::foldRanges, tables::foldRangesCount, 4, cp);
  if (i == tables::foldRangesCount) return cp;
  const std::int32_t* range = tables::foldRanges + i * 4;
  const auto first = static_cast<char32_t>(range[0]);
  const auto last = static_cast<char32_t>(range[1]);
  const auto stride = static_cast<char32_t>(range[3]);
  if (cp > last || (cp - first) % stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + range[2]);
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded x = decodeUtf8(a.substr(i));
    const Decoded y = decodeUtf8(b.substr(j));
    if (x.codePoint != y.codePoint && simpleFold(x.codePoint) != simpleFold(y.codePoint)) {
      return false;
    }
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decodeUtf8(text.substr(begin));
    if (!d.valid || !isWhiteSpace(d.codePoint)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point: at most three
    // continuation bytes precede it.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = decodeUtf8(text.substr(start, end - start));
    if (!d.valid || d.length != end - start || !isWhiteSpace(d.codePoint)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorvel::unicode
