// `call`: the one entry by which the page drives the direct route. Every
// request is checked against a fixed table of actions and their keys before
// anything else happens.
#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <tuple>

#include "core/base64.hpp"
#include "core/patterns.hpp"
#include "core/unicode.hpp"
#include "direct/checks.hpp"
#include "direct/peer.hpp"
#include "direct/store.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

const char* const kActionRefused = "Diese direkte Aktion ist nicht erlaubt.";
const char* const kOtherDevice = "Bitte die Kennung eines anderen Geräts verwenden.";
const char* const kShortLabel = "Bitte einen kurzen Kontaktnamen eingeben.";
const char* const kNoLongerStored = "Dieser Direktkontakt ist nicht mehr gespeichert. Bitte lade die Kontakte neu.";
const char* const kPreviousIpNeeded = "Zum Ändern muss die bisher gespeicherte numerische IP-Adresse angegeben werden.";
const char* const kIpChanged =
    "Die gespeicherte IP-Adresse hat sich inzwischen geändert. Bitte lade den Kontakt neu und prüfe die Änderung "
    "erneut.";
const char* const kAlreadyStored =
    "Diese Gerätekennung ist bereits gespeichert. Ändere den bestehenden Kontakt mit seiner bisherigen IP-Adresse.";
const char* const kTooManyContacts = "Es sind höchstens 64 direkte Kontakte möglich.";
const char* const kBadDuration = "Die Aufnahmedauer ist ungültig.";
// Half the time a receiver gives a connection to sign in.
constexpr auto kSaveWaitBound = std::chrono::seconds(5);

struct ActionRule {
  std::string_view name;
  std::string_view keys;  // allowed names besides "action", separated by blanks
};

constexpr std::array<ActionRule, 8> kActions = {{
    {"direct_state", ""},
    {"direct_listen", "ip"},
    {"direct_add", "ip id label"},
    {"direct_update", "ip id label previous_ip"},
    {"direct_remove", "id"},
    {"direct_thread", "peer"},
    {"direct_media", "peer id"},
    {"direct_send", "peer token kind text data duration_ms mime"},
}};

bool allowedKey(std::string_view keys, std::string_view key) {
  std::istringstream words{std::string(keys)};
  for (std::string word; words >> word;)
    if (word == key) return true;
  return false;
}

// An allowed key that is absent reads as the empty text; the gate made sure
// that a present one is a text.
std::string text(const json::Object& request, std::string_view key) {
  auto found = request.find(key);
  if (found == request.end() || !found->value().is_string()) return {};
  return std::string(found->value().get_string());
}

json::Object okReply() {
  json::Object reply;
  reply["ok"] = true;
  return reply;
}

}  // namespace

Result<json::Object> directPeer::call(const json::Object& request, MessageData data) {
  // Nothing may escape to the web host; running out of memory on a large
  // clip is the one way an exception can arise here.
  try {
    return dispatch(request, data);
  } catch (...) {
    return fail(kDirectUnavailable);
  }
}

Result<json::Object> directPeer::dispatch(const json::Object& request, MessageData& data) {
  if (initErr) return std::unexpected(*initErr);
  {
    std::lock_guard lock(mu);
    if (closed) return fail(kDirectUnavailable);
  }
  std::string action = text(request, "action");
  auto entry = std::find_if(kActions.begin(), kActions.end(), [&](const ActionRule& a) { return a.name == action; });
  if (entry == kActions.end()) return fail(kActionRefused);
  for (const auto& member : request) {
    std::string_view key = member.key();
    if (key == "action") continue;
    if (!allowedKey(entry->keys, key)) return fail(kDirectUnavailable);
    if (key != "duration_ms" && !member.value().is_string()) return fail(kDirectUnavailable);
  }

  if (action == "direct_state") return state();
  if (action == "direct_listen") {
    auto ip = request.find("ip");
    if (ip == request.end() || !ip->value().is_string()) return fail(kDirectUnavailable);
    if (auto switched = listen(std::string(ip->value().get_string())); !switched)
      return std::unexpected(switched.error());
    return state();
  }
  if (action == "direct_add" || action == "direct_update" || action == "direct_remove")
    return changeContact(action, request);
  if (action == "direct_thread") return thread(request);
  if (action == "direct_media") return media(request);
  return send(request, std::move(data));
}

Result<json::Object> directPeer::changeContact(const std::string& action, const json::Object& request) {
  std::string id = text(request, "id");
  if (!directKey(id) || id == self) return fail(kOtherDevice);

  std::lock_guard lock(mu);  // held across the file write
  auto changed = contacts;
  if (action == "direct_remove") {
    changed.erase(id);
  } else {
    auto ip = directIP(text(request, "ip"));
    if (!ip) return std::unexpected(ip.error());
    std::string rawLabel = text(request, "label");
    std::string label(unicode::trimWhiteSpace(rawLabel));
    if (label.empty() || !directText(label, kDirectLabelLimit, false)) return fail(kShortLabel);

    auto stored = contacts.find(id);
    if (action == "direct_update") {
      if (stored == contacts.end()) return fail(kNoLongerStored);
      auto previous = directIP(text(request, "previous_ip"));
      if (!previous) return fail(kPreviousIpNeeded);
      if (*previous != stored->second.IP) return fail(kIpChanged);
    } else if (stored != contacts.end()) {
      if (stored->second.IP == *ip && stored->second.Label == label) return okReply();
      return fail(kAlreadyStored);
    }
    changed[id] = directContact{id, label, *ip};
    if (changed.size() > kDirectMaxContacts) return fail(kTooManyContacts);
  }
  if (!directAtomic(platform::joinPath(dir, kContactsName), directContactsEncode(changed)))
    return fail(kDirectUnavailable);
  contacts = std::move(changed);
  return okReply();
}

Result<json::Object> directPeer::thread(const json::Object& request) {
  auto peer = contact(text(request, "peer"));
  if (!peer) return std::unexpected(peer.error());

  std::lock_guard lock(store);
  auto folderPath = folder(peer->ID);
  if (!folderPath) return std::unexpected(folderPath.error());
  auto entries = platform::listDirectory(*folderPath);
  if (!entries) return fail(kDirectUnavailable);

  struct Listed {
    std::int64_t sequence;
    std::int64_t created;
    std::string id;
    json::Object item;
  };
  std::vector<Listed> listed;
  for (const auto& entry : *entries) {
    if (!matchesWhole(sharedPatterns().recordFolder, entry.name)) continue;
    // One damaged record must not hide the rest of the conversation: it
    // stays on disk as it is and is left out of the list.
    auto record = directRecordAt(platform::joinPath(*folderPath, entry.name));
    if (!record || !record->Delivered) continue;
    if (listed.size() == kDirectMaxRecords) return fail(kDirectUnavailable);
    const directWire& m = record->Message;
    json::Object item;
    item["id"] = entry.name;
    item["mine"] = record->Mine;
    item["kind"] = m.Kind;
    item["text"] = m.Text;
    item["created"] = m.Created;
    item["mime"] = m.MIME;
    item["duration_ms"] = m.Duration;
    listed.push_back(Listed{record->Sequence, m.Created, entry.name, std::move(item)});
  }
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.sequence, a.created, a.id) < std::tie(b.sequence, b.created, b.id);
  });
  json::Array messages;
  for (auto& entry : listed) messages.push_back(std::move(entry.item));
  json::Object reply = okReply();
  reply["messages"] = std::move(messages);
  return reply;
}

Result<json::Object> directPeer::media(const json::Object& request) {
  auto peer = contact(text(request, "peer"));
  if (!peer) return std::unexpected(peer.error());

  std::lock_guard lock(store);
  auto folderPath = folder(peer->ID);
  if (!folderPath) return std::unexpected(folderPath.error());
  std::string id = text(request, "id");
  if (!matchesWhole(sharedPatterns().recordFolder, id)) return fail(kDirectUnavailable);
  std::string recordPath = platform::joinPath(*folderPath, id);
  auto record = directRecordAt(recordPath);
  if (!record || !record->Delivered || record->Message.Kind == "text") return fail(kDirectUnavailable);
  auto clip = directRead(platform::joinPath(recordPath, kMediaName), kDirectMaxClipBytes);
  if (!clip) return std::unexpected(clip.error());

  directWire message = record->Message;
  message.Data = base64::encodeStd(*clip);
  // The clock was checked when the message was saved; a clock set back since
  // must not make a stored clip unplayable.
  if (!directValidate(message, ClockCheck::ignored) || directHash(message) != record->Hash)
    return fail(kDirectUnavailable);
  json::Object reply = okReply();
  reply["data"] = message.Data.view();
  reply["mime"] = message.MIME;
  return reply;
}

namespace {

// The message of a "direct_send": the page's fields, the time of this
// attempt and the clip text, which the dispatcher may have cut out of the
// body already.
Result<directWire> newMessage(const json::Object& request, MessageData data) {
  auto found = request.find("duration_ms");
  auto [duration, durationOk] = directInteger(found == request.end() ? nullptr : &found->value());
  if (!durationOk) return fail(kBadDuration);

  directWire message;
  message.ID = text(request, "token");
  message.Kind = text(request, "kind");
  message.Text = text(request, "text");
  message.Created = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  message.MIME = text(request, "mime");
  message.Duration = duration;
  message.Data = data.empty() ? MessageData(text(request, "data")) : std::move(data);
  return message;
}

// The first save of a send, which may run while the connection is made:
// waited for once, by whichever step needs it first, and then read back to
// learn whether the record was delivered before.
class FirstSave {
 public:
  FirstSave(std::future<directPeer::Saved> saving, std::mutex& store, std::string recordPath)
      : saving_(std::move(saving)), store_(store), recordPath_(std::move(recordPath)) {}

  directPeer::Saved& get() {
    if (saved_) return *saved_;
    auto began = std::chrono::steady_clock::now();
    saved_ = saving_.get();
    waited_ = std::chrono::steady_clock::now() - began;
    if (saved_->outcome) {
      std::lock_guard lock(store_);
      auto record = directRecordAt(recordPath_);
      delivered_ = record && record->Delivered;
    }
    return *saved_;
  }
  // Both only once get() has returned.
  bool delivered() const { return delivered_; }
  std::chrono::steady_clock::duration waited() const { return waited_; }

 private:
  std::future<directPeer::Saved> saving_;
  std::mutex& store_;
  std::string recordPath_;
  std::optional<directPeer::Saved> saved_;
  bool delivered_ = false;
  std::chrono::steady_clock::duration waited_{};
};

// Delivers the message of the first save, unless the save failed or found
// it delivered, and marks it delivered once its receipt came back.
Result<json::Object> deliver(directPeer& route, const directContact& peer, FirstSave& first) {
  bool asked = false;
  auto sent = route.exchange(peer, [&]() -> std::optional<directPeer::Outgoing> {
    asked = true;
    directPeer::Saved& saved = first.get();
    if (!saved.outcome || first.delivered()) return std::nullopt;
    return directPeer::Outgoing{&saved.message, saved.hash};
  });
  directPeer::Saved& saved = first.get();
  if (!saved.outcome) return std::unexpected(saved.outcome.error());
  if (first.delivered()) return okReply();
  // A save slow enough that the contact may have given up waiting for the
  // sign-in: once more on a fresh connection.
  if (!sent && asked && first.waited() > kSaveWaitBound) sent = route.exchange(peer, saved.message, saved.hash);
  if (!sent) return std::unexpected(sent.error());
  auto marked = route.saveDelivered(peer.ID, std::move(saved.message), std::move(saved.hash));
  if (!marked.outcome) return std::unexpected(marked.outcome.error());
  return okReply();
}

}  // namespace

// A new message is stored while the connection to the contact is made and
// its keys are exchanged; nothing of the sign-in and nothing of the message
// goes out before the save has succeeded and found the message still to be
// delivered, and a save that fails ends the connection unused. A repeat of a
// stored token is stored and checked first, so that a delivered one never
// contacts the peer.
Result<json::Object> directPeer::send(const json::Object& request, MessageData data) {
  auto peer = contact(text(request, "peer"));
  if (!peer) return std::unexpected(peer.error());
  auto message = newMessage(request, std::move(data));
  if (!message) return std::unexpected(message.error());

  std::string recordPath = platform::joinPath(
      platform::joinPath(platform::joinPath(dir, kThreadsName), peer->ID), "o_" + message->ID);
  bool fresh = matchesWhole(sharedPatterns().messageId, message->ID);
  if (fresh) {
    std::lock_guard lock(store);
    fresh = platform::lookup(recordPath).found == platform::Found::missing;
  }
  FirstSave first(std::async(fresh ? std::launch::async | std::launch::deferred : std::launch::deferred,
                             [&] { return save(peer->ID, true, false, std::move(*message)); }),
                  store, recordPath);
  if (!fresh) {
    Saved& saved = first.get();
    if (!saved.outcome) return std::unexpected(saved.outcome.error());
    if (first.delivered()) return okReply();
  }
  return deliver(*this, *peer, first);
}

}  // namespace quorvel
