#pragma once
// Character properties from the Unicode tables that the build generates from
// the Unicode data files, so both platforms answer alike.
#include <string_view>

#include "core/utf8.hpp"

namespace quorvel::unicode {

// General category Cf (format characters such as U+00AD, U+200B, U+FEFF).
bool isFormat(char32_t cp) noexcept;

// The White_Space property (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t cp) noexcept;

// The simple case folding of cp (status C and S): the one code point that
// every case variant of cp folds to, such as "k" for "K" and U+212A KELVIN
// SIGN, or cp itself.
char32_t simpleFold(char32_t cp) noexcept;

// Whether two texts are equal under simple case folding, code point by code
// point; an invalid byte counts as U+FFFD.
bool equalFold(std::string_view a, std::string_view b) noexcept;

// The text without White_Space code points at both ends.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

}  // namespace quorvel::unicode
