#include "client/device_key.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "platform/files.hpp"
#include "profile/protect.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kSeedSize = 32;

// Texts of the file system never reach the user; this one stands for them.
const char* const kStorageFault = "Profilordner nicht verfügbar.";
const char* const kFolderFault = "Geräteordner nicht verfügbar";
const char* const kNotSavedFault = "Geräteschlüssel nicht gesichert";
const char* const kInvalidFault = "Schlüsseldatei nicht privat oder ungültig";
const char* const kUnreadableFault = "Geräteschlüssel nicht verfügbar";

// Wipes a text that held the seed once it goes out of scope.
struct WipedText {
  std::string& text;
  ~WipedText() { wipe(text.data(), text.size()); }
};

// Writes a new seed under a temporary name and publishes it as "identity"
// with one hard link, so the name never shows a half-written key. When
// another instance linked its key first, that key stays and is used.
Result<> storeNewKey(const std::string& folder, const std::string& keyPath,
                     const std::function<void()>& beforeLink) {
  auto key = crypto::Ed25519Key::generate();
  if (!key) return std::unexpected(key.error());

  auto temporary = platform::createTemporary(folder, kTemporaryKeyPrefix);
  if (!temporary) return fail(kStorageFault);
  platform::TemporaryName name(temporary->path);

  const crypto::Ed25519Seed& seed = key->seed();
  bool written = temporary->file.writeAll(ByteView(seed.data(), seed.size()));
  if (written) written = temporary->file.flush();
  bool closed = temporary->file.close();
  if (!written || !closed) return fail(kNotSavedFault);

  if (beforeLink) beforeLink();
  switch (platform::hardLink(name.path(), keyPath)) {
    case platform::Linked::exists: return {};
    case platform::Linked::failed: return fail(kStorageFault);
    case platform::Linked::linked: break;
  }
  // The new name must survive a crash right after the first start, or the
  // next start would silently make a new device ID. Removing the temporary
  // name first lets the same flush cover that too.
  if (platform::removeFile(name.path()) != platform::Removed::failed) name.keep();
  if (!platform::syncDirectory(folder)) return fail(kNotSavedFault);
  return {};
}

Result<crypto::Ed25519Key> loadKey(const std::string& keyPath) {
  platform::Entry entry = platform::lookup(keyPath);
  if (entry.found != platform::Found::yes || entry.type != platform::EntryType::regular ||
      entry.size != kSeedSize)
    return fail(kInvalidFault);

  platform::ReadFile file = platform::readFile(keyPath, kSeedSize);
  WipedText wiped{file.bytes};
  if (file.status != platform::ReadStatus::ok || file.bytes.size() != kSeedSize) return fail(kUnreadableFault);

  crypto::Ed25519Seed seed{};
  std::copy(file.bytes.begin(), file.bytes.end(), seed.begin());
  auto key = crypto::Ed25519Key::fromSeed(seed);
  wipe(seed.data(), seed.size());
  return key;
}

}  // namespace

Result<crypto::Ed25519Key> localKey(const std::string& profileDir) { return localKey(profileDir, {}); }

Result<crypto::Ed25519Key> localKey(const std::string& profileDir, const std::function<void()>& beforeLink) {
  if (!platform::makeDirectories(profileDir)) return fail(kStorageFault);

  platform::Entry folder = platform::lookup(profileDir);
  if (folder.found != platform::Found::yes || folder.type != platform::EntryType::directory)
    return fail(kFolderFault);

  if (auto guarded = profile::protectProfile(profileDir); !guarded) return std::unexpected(guarded.error());

  const std::string keyPath = platform::joinPath(profileDir, kIdentityFileName);
  // Only a name that is plainly absent gets a new key; any other failed
  // lookup is left to the checks of the existing file.
  if (platform::lookup(keyPath).found == platform::Found::missing) {
    if (auto stored = storeNewKey(profileDir, keyPath, beforeLink); !stored)
      return std::unexpected(stored.error());
  }
  return loadKey(keyPath);
}

}  // namespace quorvel
