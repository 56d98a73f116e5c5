#pragma once
// The device's long-lived ed25519 key, kept as its 32-byte seed in the file
// "identity" of the profile folder. It is created once, on the first start,
// and only read afterwards.
#include <functional>
#include <string>

#include "core/result.hpp"
#include "crypto/gcrypt.hpp"

namespace quorvel {

inline constexpr const char* kIdentityFileName = "identity";
inline constexpr const char* kTemporaryKeyPrefix = ".new-key-";

// Creates the profile folder if needed, has it guarded, and loads the device
// key or stores a new one. Two instances on a fresh profile end up with the
// same key: only one of them can link its key as "identity".
Result<crypto::Ed25519Key> localKey(const std::string& profileDir);

// The same, calling beforeLink after the new key was written under its
// temporary name and right before it is linked, so that tests can let
// another instance win the race.
Result<crypto::Ed25519Key> localKey(const std::string& profileDir, const std::function<void()>& beforeLink);

}  // namespace quorvel
