#pragma once
// The three text patterns shared by the whole program, prepared once at
// start and read-only afterwards. Each must match the whole text.
#include <regex>
#include <string_view>

namespace quorvel {

struct SharedPatterns {
  std::regex messageId{"^[a-f0-9]{32}$"};          // a message ID
  std::regex recordFolder{"^[io]_[a-f0-9]{32}$"};  // a stored record's folder name
  std::regex deviceId{"^[A-Za-z0-9_-]{43}$"};      // the outer form of a device ID
};

inline const SharedPatterns& sharedPatterns() {
  static const SharedPatterns patterns;
  return patterns;
}

inline bool matchesWhole(const std::regex& pattern, std::string_view text) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace quorvel
