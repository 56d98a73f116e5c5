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

  // Not flushed before the rename: the cache is a copy of the server's book.
  if (!platform::replaceFile(state.dir, kCacheTemporaryPrefix, platform::joinPath(state.dir, kCacheFile),
                             asBytes(bytes), false))
    return std::nullopt;
  return cache;
}

}  // namespace quorvel
