#pragma once
// The small checks that every part of the direct route uses: device ID to
// key and back, the numeric-IP rule, the device's own addresses, and the
// private-path checks of the direct folder.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crypto/gcrypt.hpp"

namespace quorvel {

// Device ID (43 characters of unpadded base64url) to the ed25519 public key.
Result<crypto::Ed25519Public> directKey(std::string_view id);

// The device ID of an ed25519 public key.
std::string directIdentity(const crypto::Ed25519Public& key);

// A numeric IPv4 or IPv6 address without zone, brackets or port, in its
// canonical text; IPv4-mapped addresses become IPv4. Unspecified, multicast
// and link-local addresses are refused.
Result<std::string> directIP(std::string_view text);

// The device's own usable addresses on interfaces that are up, canonical,
// unique and sorted by their bytes; empty when the interfaces cannot be read.
std::vector<std::string> directIPs();

// Checks only the entry's type, not who owns it or may read it: is the entry
// at path (not following a final link) a directory, or with wantDirectory
// false a regular file?
Result<> directPrivate(const std::string& path, bool wantDirectory);

// The folder that holds path.
std::string directParent(const std::string& path);

// Creates the folder (0700, parents not made) unless it exists, flushing its
// parent when it is new, then checks it with directPrivate.
Result<> directDirectory(const std::string& path);

}  // namespace quorvel
