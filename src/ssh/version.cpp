/*
 * Classifies the line at the front of a buffer without removing it: the caller drops `consumed`
 * bytes and scans again, and the returned text is a view into the caller's data.
 */
#include "ssh/version.hpp"

#include <algorithm>

namespace quorvel::ssh {

VersionScan scanVersionLine(ByteView data, bool allowOtherLines) {
  std::string_view text = asText(data);
  // The reversed test admits a line still arriving: "SS" is a prefix of "SSH-", so the scan waits
  // for more, as it does on empty input.
  bool looksLikeVersion = text.starts_with("SSH-") || std::string_view("SSH-").starts_with(text.substr(0, 4));
  std::size_t limit = looksLikeVersion || !allowOtherLines ? kMaxVersionLine : kMaxOtherLine;
  std::size_t end = text.substr(0, limit).find('\n');
  if (end == std::string_view::npos) {
    // The limit counts the newline, so 254 version bytes without one still wait and 255 fail.
    if (text.size() >= limit) return {VersionScan::invalid};
    // A short prefix that cannot become a version line fails early.
    if (!allowOtherLines && !looksLikeVersion) return {VersionScan::invalid};
    return {VersionScan::needMore};
  }
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("SSH-")) {
    if (!allowOtherLines) return {VersionScan::invalid};
    return {VersionScan::otherLine, end + 1};
  }
  if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-")) return {VersionScan::invalid};
  bool printable = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (!printable) return {VersionScan::invalid};
  return {VersionScan::version, end + 1, line};
}

}  // namespace quorvel::ssh
