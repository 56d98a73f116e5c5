#include "client/contact_cache.hpp"

#include <chrono>

#include "platform/files.hpp"

namespace quorvel {
namespace {

constexpr const char* kCacheFile = "contacts.json";
constexpr const char* kCacheTemporaryPrefix = ".contacts-";
constexpr std::uint64_t kCacheLimit = 500'000;

json::Value member(const json::Object& reply, std::string_view key) {
  auto found = reply.find(key);
  return found == reply.end() ? json::Value(nullptr) : found->value();
}

// Removes the temporary name on every way out; after the rename it is gone
// already and the removal does nothing.
struct TemporaryName {
  std::string path;
  ~TemporaryName() {
    if (!path.empty()) platform::removeFile(path);
  }
};

}  // namespace

std::optional<json::Object> book(clientState& state) {
  std::lock_guard lock(state.cacheLock);
  std::string path = platform::joinPath(state.dir, kCacheFile);
  auto entry = platform::lookup(path);
  if (entry.found != platform::Found::yes || entry.type != platform::EntryType::regular || entry.size > kCacheLimit)
    return std::nullopt;
  auto file = platform::readFile(path, kCacheLimit);
  if (file.status != platform::ReadStatus::ok) return std::nullopt;
  auto parsed = json::parseGeneric(file.bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

std::optional<json::Object> book(clientState& state, const json::Object& reply) {
  std::lock_guard lock(state.cacheLock);
  json::Object cache;
  cache["contacts"] = member(reply, "contacts");
  cache["id"] = member(reply, "id");
  cache["label"] = member(reply, "label");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  cache["saved"] = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string bytes = json::write(json::Value(cache));

  auto temporary = platform::createTemporary(state.dir, kCacheTemporaryPrefix);
  if (!temporary) return std::nullopt;
  TemporaryName name{temporary->path};
  bool written = temporary->file.writeAll(asBytes(bytes));
  bool closed = temporary->file.close();
  if (!written || !closed) return std::nullopt;
  if (!platform::renameReplace(name.path, platform::joinPath(state.dir, kCacheFile))) return std::nullopt;
  return cache;
}

}  // namespace quorvel
