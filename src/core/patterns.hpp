#pragma once
// The three text patterns shared by the whole program, prepared once at
// start and read-only afterwards. Each must match the whole text.
//
// All three have one fixed shape (an optional lead letter and "_", then a
// fixed count of characters of one class), so they are matched by a plain
// loop: a thread listing tests each of up to 256 records twice, and a
// regular expression engine spent more time on that than on parsing them.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorvel {

// ^[<lead>]_ (when lead is not empty), then exactly count characters for
// which allowed holds, then the end of the text.
struct TextPattern {
  std::string_view text;  // the pattern as a regular expression, for readers
  std::string_view lead;
  std::size_t count;
  bool (*allowed)(char);

  bool matches(std::string_view s) const {
    if (!lead.empty()) {
      if (s.size() < 2 || lead.find(s[0]) == std::string_view::npos || s[1] != '_') return false;
      s.remove_prefix(2);
    }
    return s.size() == count && std::all_of(s.begin(), s.end(), allowed);
  }
};

inline bool lowerHexCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

inline bool deviceIdCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct SharedPatterns {
  TextPattern messageId{"^[a-f0-9]{32}$", "", 32, lowerHexCharacter};               // a message ID
  TextPattern recordFolder{"^[io]_[a-f0-9]{32}$", "io", 32, lowerHexCharacter};     // a stored record's folder name
  TextPattern deviceId{"^[A-Za-z0-9_-]{43}$", "", 43, deviceIdCharacter};           // the outer form of a device ID
};

inline const SharedPatterns& sharedPatterns() {
  static const SharedPatterns patterns;
  return patterns;
}

inline bool matchesWhole(const TextPattern& pattern, std::string_view text) { return pattern.matches(text); }

}  // namespace quorvel
