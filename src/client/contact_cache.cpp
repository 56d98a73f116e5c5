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

// A contact as the page can show it: a text "id" and "label" and a boolean
// "mutual"; further keys stay as the server gave them.
bool usableContact(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const json::Object& contact = entry.as_object();
  auto id = contact.find("id"), label = contact.find("label"), mutual = contact.find("mutual");
  return id != contact.end() && id->value().is_string() && label != contact.end() && label->value().is_string() &&
         mutual != contact.end() && mutual->value().is_bool();
}

// The list with every entry of another form left out; anything but a list
// counts as none.
json::Value usableContacts(const json::Value& contacts) {
  if (!contacts.is_array()) return nullptr;
  json::Array kept;
  for (const auto& entry : contacts.as_array())
    if (usableContact(entry)) kept.push_back(entry);
  return kept;
}

}  // namespace

std::optional<json::Object> readBook(clientState& state) {
  std::lock_guard lock(state.cacheLock);
  std::string path = platform::joinPath(state.dir, kCacheFile);
  auto entry = platform::lookup(path);
  if (entry.found != platform::Found::yes || entry.type != platform::EntryType::regular || entry.size > kCacheLimit)
    return std::nullopt;
  auto file = platform::readFile(path, kCacheLimit);
  if (file.status != platform::ReadStatus::ok) return std::nullopt;
  auto parsed = json::parseGeneric(file.bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Object& cache = parsed->as_object();
  // A file of an earlier version may still hold entries of another form.
  if (auto contacts = cache.find("contacts"); contacts != cache.end())
    contacts->value() = usableContacts(contacts->value());
  return std::move(cache);
}

std::optional<json::Object> storeBook(clientState& state, const json::Object& reply) {
  std::lock_guard lock(state.cacheLock);
  json::Object cache;
  cache["contacts"] = usableContacts(member(reply, "contacts"));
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
