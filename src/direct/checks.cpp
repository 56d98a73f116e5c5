/*
 * Brings device IDs, addresses and paths into one checked form, so that the rest of the direct
 * route can compare them as plain strings. A typed address and one read from an interface pass
 * through the same canonical step, which lets listen() look the former up among the latter. Failed
 * path checks give the general kDirectUnavailable, while bad IDs and addresses get messages of
 * their own.
 */
#include "direct/checks.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/base64.hpp"
#include "core/patterns.hpp"
#include "direct/peer.hpp"
#include "net/interfaces.hpp"
#include "net/socket.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

const char* const kIdLength = "Die Gerätekennung muss genau 43 Zeichen enthalten.";
const char* const kIdInvalid = "Die Gerätekennung ist ungültig.";
const char* const kNotNumeric = "Bitte eine numerische IP-Adresse ohne Port oder DNS-Namen verwenden.";

bool refusedRange(const platform::SocketAddress& a) {
  const std::uint8_t* b = a.bytes;
  if (a.family == 4) {
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    // The mask keeps the upper four bits, so first bytes 224 to 239 match: 239 & 0xF0 is 224, 240
    // & 0xF0 is 240.
    bool multicast = (b[0] & 0xF0) == 224;
    bool linkLocal = b[0] == 169 && b[1] == 254;
    return unspecified || multicast || linkLocal;
  }
  static const std::uint8_t zero[16] = {};
  bool unspecified = std::memcmp(b, zero, 16) == 0;
  bool multicast = b[0] == 0xFF;
  // Ten bits decide, fe80::/10: the second byte may run from 0x80 to 0xBF.
  bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return unspecified || multicast || linkLocal;
}

// IPv4-mapped IPv6 (::ffff:a.b.c.d) becomes the IPv4 address.
void unmap(platform::SocketAddress& a) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.family != 6 || std::memcmp(a.bytes, prefix, 12) != 0) return;
  // Copied out first because the memset wipes bytes 12 to 15 too; 10 0 0 5 found there ends up at
  // the front, with zeros behind it.
  std::uint8_t v4[4];
  std::memcpy(v4, a.bytes + 12, 4);
  std::memset(a.bytes, 0, 16);
  std::memcpy(a.bytes, v4, 4);
  a.family = 4;
}

std::optional<std::string> canonical(net::Endpoint endpoint) {
  endpoint.address.scope = 0;
  endpoint.address.port = 0;
  // Must precede the range check: a mapped link-local IPv4 address matches none of the IPv6 ranges
  // and would pass.
  unmap(endpoint.address);
  if (refusedRange(endpoint.address)) return std::nullopt;
  return endpoint.ipText();
}

}  // namespace

Result<crypto::Ed25519Public> directKey(std::string_view id) {
  if (!matchesWhole(sharedPatterns().deviceId, id)) return fail(kIdLength);
  auto bytes = base64::decodeUrl(id);
  // 43 characters carry 258 bits, two more than the key; the size check also keeps the memcpy
  // within the decoded bytes.
  if (!bytes || bytes->size() != 32) return fail(kIdInvalid);
  crypto::Ed25519Public key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

std::string directIdentity(const crypto::Ed25519Public& key) { return base64::encodeUrl(ByteView(key)); }

Result<std::string> directIP(std::string_view text) {
  // Endpoint::parse takes no zone, brackets, port or blanks, so each of them
  // makes the parse fail here.
  auto endpoint = net::Endpoint::parse(text, 0);
  if (!endpoint) return fail(kNotNumeric);
  auto text_ = canonical(*endpoint);
  if (!text_) return fail(kNotNumeric);
  return *text_;
}

std::vector<std::string> directIPs() {
  std::vector<std::string> found;
  auto interfaces = net::listInterfaces();
  if (!interfaces) return found;
  for (const auto& entry : *interfaces) {
    if (!entry.up) continue;
    for (const auto& address : entry.addresses) {
      int maxPrefix = address.address.address.family == 4 ? 32 : 128;
      if (address.prefixLength < 0 || address.prefixLength > maxPrefix) continue;
      auto text = canonical(address.address);
      // An address found on several interfaces is listed once; refused ranges drop out here as
      // well.
      if (!text || std::find(found.begin(), found.end(), *text) != found.end()) continue;
      found.push_back(*text);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

Result<> directPrivate(const std::string& path, bool wantDirectory) {
  auto entry = platform::lookup(path);
  if (entry.found != platform::Found::yes) return fail(kDirectUnavailable);
  auto wanted = wantDirectory ? platform::EntryType::directory : platform::EntryType::regular;
  if (entry.type != wanted) return fail(kDirectUnavailable);
  return {};
}

std::string directParent(const std::string& path) {
  // Going through u8string makes the path read as UTF-8 whatever the platform's narrow encoding
  // is.
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  auto parent = p.parent_path().u8string();
  return std::string(parent.begin(), parent.end());
}

Result<> directDirectory(const std::string& path) {
  auto made = platform::makeDirectory(path);
  if (made == platform::Made::failed) return fail(kDirectUnavailable);
  // A new folder's name lives in its parent: flushed there, the first record
  // of a contact survives a power cut like every later one.
  if (made == platform::Made::created) platform::syncDirectory(directParent(path));
  // Runs for an existing entry too, since a regular file may already hold the name.
  return directPrivate(path, true);
}

}  // namespace quorvel
