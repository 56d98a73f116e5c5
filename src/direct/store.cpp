#include "direct/store.hpp"

#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "core/buffers.hpp"
#include "core/patterns.hpp"
#include "direct/checks.hpp"
#include "direct/fields.hpp"
#include "direct/peer.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

const char* const kThreadFull = "Der private Verlauf dieses Kontakts ist voll.";
const char* const kTokenTaken = "Diese Vorgangskennung gehört bereits zu einer anderen Nachricht.";
const char* const kMessageName = "message.json";
const char* const kPendingPrefix = ".pending-";
const char* const kTemporaryPrefix = ".direct-";
// Data texts from this length on are hashed and decoded at the same time.
constexpr std::size_t kSideBySideFrom = 64 * 1024;

bool readMessage(const json::Object& object, directWire& out) {
  std::string data;
  bool read = fields::text(object, "id", out.ID) && fields::text(object, "kind", out.Kind) &&
              fields::text(object, "text", out.Text) && fields::integer(object, "created", out.Created) &&
              fields::text(object, "mime", out.MIME) &&
              fields::integer(object, "duration_ms", out.Duration) && fields::text(object, "data", data);
  out.Data = std::move(data);
  return read;
}

directPeer::Saved refused(directWire&& message, Result<> outcome) {
  return {std::move(message), std::move(outcome), {}};
}

directPeer::Saved unavailable(directWire&& message) { return refused(std::move(message), fail(kDirectUnavailable)); }

// The stored hash is only ever compared, so its length is all that is checked.
bool hashShaped(std::string_view text) { return text.size() == 64; }

}  // namespace

std::string directRecordEncode(const directRecord& record) {
  json::Writer w;
  w.beginObject();
  if (record.Sequence != 0) {
    w.key("sequence");
    w.integer(record.Sequence);
  }
  w.key("message");
  directWrite(w, record.Message);
  w.key("mine");
  w.boolean(record.Mine);
  w.key("delivered");
  w.boolean(record.Delivered);
  w.key("hash");
  w.string(record.Hash);
  w.endObject();
  return w.take();
}

Result<directRecord> directRecordDecode(std::string_view bytes) {
  auto parsed = json::parseGeneric(bytes);
  if (!parsed) return fail(kDirectUnavailable);
  directRecord record;
  if (parsed->is_null()) return record;
  if (!parsed->is_object()) return fail(kDirectUnavailable);
  const auto& object = parsed->get_object();
  if (!fields::integer(object, "sequence", record.Sequence) || !fields::boolean(object, "mine", record.Mine) ||
      !fields::boolean(object, "delivered", record.Delivered) || !fields::text(object, "hash", record.Hash))
    return fail(kDirectUnavailable);
  if (const json::Value* message = json::field(object, "message"); message && !message->is_null()) {
    if (!message->is_object() || !readMessage(message->get_object(), record.Message))
      return fail(kDirectUnavailable);
  }
  return record;
}

Result<directRecord> directRecordAt(const std::string& recordFolder) {
  if (!directPrivate(recordFolder, true)) return fail(kDirectUnavailable);
  auto bytes = directRead(platform::joinPath(recordFolder, kMessageName), kDirectRecordFileLimit);
  if (!bytes) return fail(kDirectUnavailable);
  auto record = directRecordDecode(*bytes);
  if (!record || !matchesWhole(sharedPatterns().messageId, record->Message.ID) || !hashShaped(record->Hash) ||
      !record->Message.Data.empty())
    return fail(kDirectUnavailable);
  return record;
}

Result<> directAtomic(const std::string& target, std::string_view bytes) {
  std::string folder = directParent(target);
  if (folder.empty() || !directPrivate(folder, true)) return fail(kDirectUnavailable);
  auto existing = platform::lookup(target);
  if (existing.found == platform::Found::failed ||
      (existing.found == platform::Found::yes && existing.type != platform::EntryType::regular))
    return fail(kDirectUnavailable);

  if (!platform::replaceFile(folder, kTemporaryPrefix, target, asBytes(bytes), true)) return fail(kDirectUnavailable);
  return directSync(folder);
}

Result<std::string> directRead(const std::string& path, std::uint64_t limit) {
  auto read = platform::readFile(path, limit);
  if (read.status != platform::ReadStatus::ok) return fail(kDirectUnavailable);
  return std::move(read.bytes);
}

Result<> directSync(const std::string& path) {
  if (!directPrivate(path, true)) return fail(kDirectUnavailable);
  platform::syncDirectory(path);  // a folder that cannot be flushed is no failure
  return {};
}

namespace {

bool leftover(std::string_view name) { return name.starts_with(kPendingPrefix) || name.starts_with(kTemporaryPrefix); }

void sweepEntries(const std::string& folder, const std::vector<platform::DirEntry>& entries) {
  for (const auto& entry : entries)
    if (leftover(entry.name)) platform::removeTree(platform::joinPath(folder, entry.name));
}

struct ThreadUsage {
  std::size_t records = 0;
  std::uint64_t clipBytes = 0;
};

// How many records a thread holds and how many clip bytes they keep, once
// the leftovers of a process that died while saving are gone (saves run one
// at a time, so every temporary entry is such a leftover); nothing when the
// thread cannot be listed. A damaged entry costs at most its own place,
// never the contact's later messages: a record name that is no folder is not
// counted, and a "media" that is no regular file adds no bytes (the listing
// leaves such entries out or shows them without their clip in the same way).
std::optional<ThreadUsage> threadUsage(const std::string& thread) {
  auto entries = platform::listDirectory(thread);
  if (!entries) return std::nullopt;
  sweepEntries(thread, *entries);
  ThreadUsage usage;
  for (const auto& entry : *entries) {
    if (!matchesWhole(sharedPatterns().recordFolder, entry.name)) continue;
    std::string path = platform::joinPath(thread, entry.name);
    if (!directPrivate(path, true)) continue;
    ++usage.records;
    auto media = platform::lookup(platform::joinPath(path, kMediaName));
    if (media.found == platform::Found::yes && media.type == platform::EntryType::regular)
      usage.clipBytes += media.size;
  }
  return usage;
}

std::string recordPathOf(const std::string& thread, bool mine, const std::string& id) {
  return platform::joinPath(thread, std::string(mine ? "o_" : "i_") + id);
}

// Marks a stored record delivered unless it is already.
bool markDelivered(const std::string& recordPath, directRecord& stored) {
  if (stored.Delivered) return true;
  stored.Delivered = true;
  removeLeftovers(recordPath);  // an earlier attempt that died before its rename
  return bool(directAtomic(platform::joinPath(recordPath, kMessageName), directRecordEncode(stored)));
}

// Writes a new record folder whole or not at all: the record and the clip
// in a ".pending-" folder, flushed, then renamed to its final name.
bool publishRecord(const std::string& thread, const std::string& recordPath, const directRecord& record,
                   std::string_view clip) {
  auto pending = platform::createTemporaryDirectory(thread, kPendingPrefix);
  if (!pending) return false;
  platform::TemporaryName guard(*pending, platform::TemporaryName::Kind::folder);
  if (!directAtomic(platform::joinPath(*pending, kMessageName), directRecordEncode(record))) return false;
  if (!clip.empty() && !directAtomic(platform::joinPath(*pending, kMediaName), clip)) return false;
  if (!directSync(*pending) || !platform::renameReplace(*pending, recordPath)) return false;
  guard.keep();
  return bool(directSync(thread));
}

// A save of an ID that is stored already: the same message once more, which
// may mark it delivered, or another message under the same ID, which is
// refused.
directPeer::Saved saveOverStored(const std::string& recordPath, bool mine, bool delivered, directWire&& message,
                                 std::string hash) {
  auto stored = directRecordAt(recordPath);
  if (!stored || stored->Mine != mine) return unavailable(std::move(message));
  // A sent message keeps the time of its first save.
  if (mine && message.Created != stored->Message.Created) {
    message.Created = stored->Message.Created;
    hash = directHash(message);
  }
  if (hash != stored->Hash) return refused(std::move(message), fail(kTokenTaken));
  if (delivered && !markDelivered(recordPath, *stored)) return unavailable(std::move(message));
  return {std::move(message), {}, std::move(hash)};
}

// A clip's hash and its decoding each read megabytes: they run side by
// side, the hash on a helper thread, and the decoding is returned. Anything
// shorter, or without a thread to be had, is only hashed here: a repeat
// needs no decoding, and then it costs no time either.
std::optional<Result<std::string>> hashBesideDecoding(const directWire& message, std::string& hash) {
  std::optional<Result<std::string>> checked;
  if (message.Data.size() >= kSideBySideFrom) {
    std::string computed;
    try {
      std::thread helper([&] {
        try {
          computed = directHash(message);
        } catch (...) {  // out of memory: hashed below once more
        }
      });
      struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
      } join{helper};
      checked = directValidate(message);
    } catch (const std::system_error&) {  // no thread to be had: one after the other
    }
    hash = std::move(computed);
  }
  if (hash.empty()) hash = directHash(message);
  return checked;
}

}  // namespace

void removeLeftovers(const std::string& folder) {
  if (auto entries = platform::listDirectory(folder)) sweepEntries(folder, *entries);
}

std::pair<std::int64_t, bool> directInteger(const json::Value* value) {
  if (!value || value->is_null()) return {0, true};
  if (!value->is_number()) return {0, false};
  double number = value->to_number<double>();
  if (std::trunc(number) != number || number < 0 || number > static_cast<double>(kDirectMaxDurationMs))
    return {0, false};
  return {static_cast<std::int64_t>(number), true};
}

Result<std::string> directPeer::folder(const std::string& id) {
  if (auto key = directKey(id); !key) return std::unexpected(key.error());
  std::string threads = platform::joinPath(dir, kThreadsName);
  if (!directPrivate(threads, true)) return fail(kDirectUnavailable);
  std::string thread = platform::joinPath(threads, id);
  if (!directDirectory(thread)) return fail(kDirectUnavailable);
  return thread;
}

directPeer::Saved directPeer::save(const std::string& id, bool mine, bool delivered, directWire message) {
  std::lock_guard lock(store);
  return saveLocked(id, mine, delivered, std::move(message), {});
}

directPeer::Saved directPeer::saveDelivered(const std::string& id, directWire message, std::string hash) {
  std::lock_guard lock(store);
  return saveLocked(id, true, true, std::move(message), std::move(hash));
}

directPeer::Saved directPeer::saveReceived(const std::string& id, directWire message) {
  std::lock_guard lock(store);
  return saveLocked(id, false, true, std::move(message), {}, false);
}

// hash is the message's hash when the caller knows it, else empty.
directPeer::Saved directPeer::saveLocked(const std::string& id, bool mine, bool delivered, directWire message,
                                         std::string hash, bool returnData) {
  std::optional<Result<std::string>> checked;
  if (hash.empty()) checked = hashBesideDecoding(message, hash);
  if (auto repeat = saveRepeat(id, mine, delivered, message, hash)) {
    if (!returnData) repeat->message.Data = std::string();
    return std::move(*repeat);
  }

  auto clip = checked ? std::move(*checked) : directValidate(message);
  if (!clip) return refused(std::move(message), std::unexpected(clip.error()));
  struct GiveBack {
    std::string& clip;
    ~GiveBack() { buffers::giveBack(std::move(clip)); }
  } giveBack{*clip};
  if (!returnData) message.Data = std::string();
  auto thread = folder(id);
  if (!thread) return refused(std::move(message), std::unexpected(thread.error()));
  std::string recordPath = recordPathOf(*thread, mine, message.ID);
  if (platform::lookup(recordPath).found == platform::Found::yes)
    return saveOverStored(recordPath, mine, delivered, std::move(message), std::move(hash));

  auto usage = threadUsage(*thread);
  if (!usage) return unavailable(std::move(message));
  if (usage->records >= kDirectMaxRecords || usage->clipBytes + clip->size() > kDirectMaxThreadClipBytes)
    return {std::move(message), fail(kThreadFull), std::move(hash), true};

  directRecord record;
  record.Sequence = static_cast<std::int64_t>(usage->records) + 1;
  record.Hash = hash;
  // The clip lives in "media"; the record keeps every other field.
  record.Message = directWire{message.ID, message.Kind, message.Text, message.Created, message.MIME,
                              message.Duration, {}};
  record.Mine = mine;
  record.Delivered = delivered;
  if (!publishRecord(*thread, recordPath, record, *clip)) return unavailable(std::move(message));
  return {std::move(message), {}, std::move(hash)};
}

// The common repeat: the record of this ID holds exactly this message (a
// sent message marked delivered, a retried delivery). Equal hashes mean
// equal messages, and this one was valid when it was stored and stays so,
// so it is not decoded and checked again. Anything else is left to the
// full path, which gives the answer in the usual order.
std::optional<directPeer::Saved> directPeer::saveRepeat(const std::string& id, bool mine, bool delivered,
                                                        directWire& message, const std::string& hash) {
  // Only an existing thread folder: creating one is the full path's business.
  if (!directKey(id)) return std::nullopt;
  std::string threads = platform::joinPath(dir, kThreadsName);
  std::string thread = platform::joinPath(threads, id);
  if (!directPrivate(threads, true) || !directPrivate(thread, true)) return std::nullopt;
  std::string recordPath = recordPathOf(thread, mine, message.ID);
  if (platform::lookup(recordPath).found != platform::Found::yes) return std::nullopt;
  auto stored = directRecordAt(recordPath);
  if (!stored || stored->Mine != mine) return std::nullopt;
  if (mine && stored->Message.Created != message.Created) return std::nullopt;
  if (hash != stored->Hash) return std::nullopt;
  if (delivered && !markDelivered(recordPath, *stored)) return unavailable(std::move(message));
  return Saved{std::move(message), {}, hash};
}

}  // namespace quorvel
