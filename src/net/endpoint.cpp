#include "net/endpoint.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/bytes.hpp"

namespace quorvel::net {
namespace {

bool parseIpv4(std::string_view text, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return false;  // no octal-looking parts
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool parseIpv6(std::string_view text, std::uint8_t out[16]) {
  std::uint16_t groups[8] = {};
  int count = 0, gap = -1;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < text.size()) {
    if (count >= 8) return false;
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && hexDigitValue(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexDigitValue(text[i]));
      ++i;
    }
    if (i < text.size() && text[i] == '.') {  // trailing dotted IPv4
      std::uint8_t v4[4];
      if (count > 6 || !parseIpv4(text.substr(start), v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = text.size();
      break;
    }
    if (i == start) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;
  std::uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    int tail = count - gap;
    std::copy(groups, groups + gap, full);
    std::copy(groups + gap, groups + count, full + 8 - tail);
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(full[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(full[g]);
  }
  return true;
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view ip, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.port = port;
  if (ip.find(':') == std::string_view::npos) {
    endpoint.address.family = 4;
    if (!parseIpv4(ip, endpoint.address.bytes)) return std::nullopt;
  } else {
    endpoint.address.family = 6;
    if (!parseIpv6(ip, endpoint.address.bytes)) return std::nullopt;
  }
  return endpoint;
}

std::string Endpoint::ipText() const {
  const auto* b = address.bytes;
  char buffer[64];
  if (address.family == 4) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buffer;
  }
  // RFC 5952: lower case, no leading zeros, the longest run (>1) of zero
  // groups shortened to "::", the first one on a tie; a mapped IPv4 address
  // keeps its dotted tail.
  static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mappedPrefix, 12) == 0) {
    std::snprintf(buffer, sizeof buffer, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buffer;
  }
  std::uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<std::uint16_t>(b[2 * g] << 8 | b[2 * g + 1]);
  int bestStart = -1, bestLength = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }
  std::string text;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      text += "::";
      g += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[g]);
    text += buffer;
  }
  return text;
}

std::string Endpoint::text() const {
  std::string port = std::to_string(address.port);
  if (address.family == 6) return "[" + ipText() + "]:" + port;
  return ipText() + ":" + port;
}

}  // namespace quorvel::net
