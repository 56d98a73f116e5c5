// The shared text patterns agree with the regular expressions they stand for.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/patterns.hpp"

namespace quorvel {
namespace {

// The plain matchers must agree with the regular expressions they stand for.
TEST(SharedPatterns, AgreeWithTheirRegularExpressions) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string id43 = "Az09_-Az09_-Az09_-Az09_-Az09_-Az09_-Az09_-A";
  const std::string cases[] = {
      "", hex32, hex32.substr(1), hex32 + "0", "0123456789ABCDEF0123456789abcdef", "g" + hex32.substr(1),
      "i_" + hex32, "o_" + hex32, "x_" + hex32, "io" + hex32, "i-" + hex32, "i_" + hex32.substr(1), "_" + hex32,
      "I_" + hex32, "i_" + hex32 + "\n", hex32 + "\n", std::string("i_") + hex32.substr(0, 31) + '\0', id43,
      id43.substr(1), id43 + "A", id43.substr(1) + "=", id43.substr(1) + "+", id43.substr(1) + ".",
      id43.substr(1) + "\xc3", std::string(43, '\0'), "i", "i_",
  };
  const struct {
    const TextPattern& pattern;
    std::string_view expression;
  } patterns[] = {
      {sharedPatterns().messageId, "^[a-f0-9]{32}$"},
      {sharedPatterns().recordFolder, "^[io]_[a-f0-9]{32}$"},
      {sharedPatterns().deviceId, "^[A-Za-z0-9_-]{43}$"},
  };
  int matched = 0;
  for (const auto& [pattern, expression] : patterns) {
    EXPECT_EQ(pattern.text, expression);
    const std::regex reference{std::string(expression)};
    for (const auto& text : cases) {
      bool expected = std::regex_match(text, reference);
      matched += expected;
      EXPECT_EQ(matchesWhole(pattern, text), expected) << pattern.text << " on \"" << text << "\"";
    }
  }
  EXPECT_EQ(matched, 4);  // hex32, i_ and o_ + hex32, id43
}

}  // namespace
}  // namespace quorvel
