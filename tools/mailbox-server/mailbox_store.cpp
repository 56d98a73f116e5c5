/*
 * Keeps accounts, contacts and messages as one JSON tree in memory and writes the whole tree to
 * state.json after a change, while recordings lie as separate files under media. load has to
 * succeed first, since the other methods take the two top-level arrays for granted. A device id is
 * turned into an account by accountOf or pair, and handle then carries out one request for that
 * account. load, accountOf, pair and handle take the mutex; the helpers they call take none and
 * rely on it being held. Requests are answered with an object whose ok field tells success from
 * refusal.
 */
#include "mailbox_store.hpp"

#include <chrono>
#include <regex>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "crypto/gcrypt.hpp"
#include "platform/files.hpp"

namespace quorvel::mailbox {
namespace {

constexpr std::size_t kLabelLimit = 80;
constexpr std::size_t kTextLimit = 2000;
// Applies to the decoded bytes when a clip is sent, and again as the read limit when it is
// fetched, so a clip that was accepted can also be read back.
constexpr std::size_t kClipLimit = 5'200'000;
constexpr double kDurationLimit = 42'000;

// The form newId produces. Send tokens are checked against it too, so a client has to supply 32
// lowercase hex digits of its own.
const std::regex kMailboxId("^[a-f0-9]{32}$");

json::Object failure(std::string_view message) {
  json::Object reply;
  reply["ok"] = false;
  reply["error"] = message;
  return reply;
}

// A missing key and a value of another type both read as an empty string, so callers need only
// test the content. Where absence must be told apart from empty, isString is asked first.
std::string text(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return {};
  return std::string(found->value().as_string());
}

bool isString(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->value().is_string();
}

// For "  Anna \n" begin is 2 and end is 5, so four characters are kept. Text of nothing but blanks
// comes back empty, which the callers then refuse where text is required.
std::string trim(const std::string& value) {
  auto begin = value.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = value.find_last_not_of(" \t\r\n");
  return value.substr(begin, end - begin + 1);
}

// Whole seconds since the epoch, held as a double.
double now() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// State and clips are both written through here, and the result must be checked: false means the
// bytes can't be counted on to be stored.
bool writeWhole(const std::string& folder, const std::string& name, std::string_view bytes) {
  return platform::replaceFile(folder, ".state-", platform::joinPath(folder, name), asBytes(bytes), true);
}

}  // namespace

Store::Store(std::string folder) : folder_(std::move(folder)) {}

bool Store::load() {
  std::lock_guard lock(mutex_);
  if (!platform::makeDirectories(platform::joinPath(folder_, "media"))) return false;
  auto file = platform::readFile(platform::joinPath(folder_, "state.json"), 1 << 30);
  // Only a missing file starts an empty store. Any other read failure, or text that does not parse
  // to an object, makes load fail, so that an existing state is not overwritten with an empty one.
  if (file.status == platform::ReadStatus::missing) {
    state_["accounts"] = json::Array();
    state_["messages"] = json::Array();
    return save();
  }
  if (file.status != platform::ReadStatus::ok) return false;
  auto parsed = json::parseGeneric(file.bytes);
  if (!parsed || !parsed->is_object()) return false;
  state_ = std::move(parsed->as_object());
  // Indexing a missing key adds a null value, which is not an array, so a file lacking either list
  // is refused as well.
  return state_["accounts"].is_array() && state_["messages"].is_array();
}

bool Store::save() { return writeWhole(folder_, "state.json", json::write(json::Value(state_))); }

// 16 bytes become 32 lowercase hex digits, used alike for accounts, messages and the file names of
// clips.
std::string Store::newId() {
  std::uint8_t random[16];
  (void)crypto::randomBytes(random);
  return lowerHex(random);
}

// The pointer leads into state_ itself, so changes through it are changes to the store. It must
// not be kept across an insertion into the accounts array, which may move the elements.
json::Object* Store::findAccount(const std::string& id) {
  for (auto& account : state_["accounts"].as_array())
    if (text(account.as_object(), "id") == id) return &account.as_object();
  return nullptr;
}

// The inner block releases the mutex before pair is called, because pair locks it again. With
// autoPair an unknown device gets a new account labelled with the first six characters of its id:
// "a1b2c3d4" becomes "Gerät a1b2c3".
std::optional<std::string> Store::accountOf(const std::string& deviceId, bool autoPair) {
  {
    std::lock_guard lock(mutex_);
    for (auto& account : state_["accounts"].as_array())
      for (auto& device : account.as_object()["devices"].as_array())
        if (device.is_string() && device.as_string() == deviceId) return text(account.as_object(), "id");
  }
  if (!autoPair) return std::nullopt;
  return pair(deviceId, "Gerät " + deviceId.substr(0, 6));
}

// An empty accountId asks for a new account; one that is given but unknown is an error and creates
// nothing.
std::optional<std::string> Store::pair(const std::string& deviceId, const std::string& label,
                                       const std::string& accountId) {
  std::lock_guard lock(mutex_);
  json::Object* account = accountId.empty() ? nullptr : findAccount(accountId);
  if (!accountId.empty() && !account) return std::nullopt;
  if (!account) {
    json::Object fresh;
    fresh["id"] = newId();
    fresh["label"] = label;
    fresh["devices"] = json::Array();
    fresh["contacts"] = json::Array();
    state_["accounts"].as_array().push_back(std::move(fresh));
    // fresh has been moved from, so the pointer is taken from the element now in the array.
    account = &state_["accounts"].as_array().back().as_object();
  }
  account->at("devices").as_array().push_back(json::Value(deviceId));
  std::string id = text(*account, "id");
  if (!save()) return std::nullopt;
  return id;
}

// True only if each account lists the other. After one side has added the other it is still false,
// and an id without an account gives false too.
bool Store::mutual(const std::string& a, const std::string& b) {
  auto has = [this](const std::string& owner, const std::string& contact) {
    json::Object* account = findAccount(owner);
    if (!account) return false;
    for (auto& entry : account->at("contacts").as_array())
      if (text(entry.as_object(), "id") == contact) return true;
    return false;
  };
  return has(a, b) && has(b, a);
}

// The account must exist, as it is not checked here; handle has looked it up before. The mutual
// flag is worked out anew for each reply, so it changes once the other side adds or removes this
// account.
json::Object Store::stateReply(const std::string& accountId) {
  json::Object* account = findAccount(accountId);
  json::Array contacts;
  for (auto& entry : account->at("contacts").as_array()) {
    json::Object contact;
    contact["id"] = text(entry.as_object(), "id");
    contact["label"] = text(entry.as_object(), "label");
    contact["mutual"] = mutual(accountId, text(entry.as_object(), "id"));
    contacts.push_back(std::move(contact));
  }
  json::Object reply;
  reply["ok"] = true;
  reply["id"] = accountId;
  reply["label"] = text(*account, "label");
  reply["contacts"] = std::move(contacts);
  return reply;
}

// The lock is held for the whole request, file access included, so requests run one after another.
// accountId comes from the caller and not from the request, and everything below is limited to
// what that account may see.
json::Object Store::handle(const std::string& accountId, const json::Object& request) {
  std::lock_guard lock(mutex_);
  json::Object* account = findAccount(accountId);
  if (!account) return failure("Gerät ist mit keinem Konto gekoppelt.");
  std::string action = text(request, "action");

  if (action == "state") return stateReply(accountId);

  if (action == "add") {
    std::string id = text(request, "id");
    std::string label = trim(text(request, "label"));
    if (!std::regex_match(id, kMailboxId) || !findAccount(id)) return failure("Postfach-Adresse unbekannt.");
    if (id == accountId) return failure("Das ist deine eigene Adresse.");
    // Validity is tested before the length, which counts code points and not bytes: 80 times "ü"
    // still fits, though it takes 160 bytes.
    if (label.empty() || !unicode::validUtf8(label) || unicode::countCodePoints(label) > kLabelLimit)
      return failure("Name fehlt oder ist zu lang.");
    auto& contacts = account->at("contacts").as_array();
    bool updated = false;
    // Adding a known contact again renames it, so an id stays unique in the list.
    for (auto& entry : contacts)
      if (text(entry.as_object(), "id") == id) {
        entry.as_object()["label"] = label;
        updated = true;
      }
    if (!updated) {
      json::Object contact;
      contact["id"] = id;
      contact["label"] = label;
      contacts.push_back(std::move(contact));
    }
    if (!save()) return failure("Ablage des Servers nicht verfügbar.");
    return stateReply(accountId);
  }

  if (action == "remove") {
    std::string id = text(request, "id");
    auto& contacts = account->at("contacts").as_array();
    for (auto it = contacts.begin(); it != contacts.end(); ++it)
      if (text(it->as_object(), "id") == id) {
        contacts.erase(it);
        // The erase invalidates the iterator, so the loop must end here. An id that is not in the
        // list is no error; the reply simply shows the unchanged contacts.
        break;
      }
    if (!save()) return failure("Ablage des Servers nicht verfügbar.");
    return stateReply(accountId);
  }

  std::string peer = text(request, "peer");
  // Checked on every request, so when either side removes the other, old messages and clips become
  // unreachable for both, though they stay stored.
  if (action == "thread" || action == "media" || action == "send") {
    if (!mutual(accountId, peer)) return failure("Kontakt ist nicht gegenseitig gespeichert.");
  }

  if (action == "thread") {
    json::Array messages;
    for (auto& stored : state_["messages"].as_array()) {
      auto& message = stored.as_object();
      std::string from = text(message, "from"), to = text(message, "to");
      if (!((from == accountId && to == peer) || (from == peer && to == accountId))) continue;
      json::Object shown;
      shown["id"] = message.at("id");
      shown["kind"] = message.at("kind");
      shown["text"] = message.at("text");
      shown["created"] = message.at("created");
      // The same stored message is true for its sender and false for the other side.
      shown["mine"] = from == accountId;
      if (message.contains("duration_ms")) shown["duration_ms"] = message.at("duration_ms");
      messages.push_back(std::move(shown));
    }
    json::Object reply;
    reply["ok"] = true;
    reply["messages"] = std::move(messages);
    return reply;
  }

  if (action == "media") {
    std::string id = text(request, "id");
    for (auto& stored : state_["messages"].as_array()) {
      auto& message = stored.as_object();
      std::string from = text(message, "from"), to = text(message, "to");
      bool inThread = (from == accountId && to == peer) || (from == peer && to == accountId);
      // The requested id becomes a file name only after it has matched a stored message of this
      // thread. Text messages have no mime and are passed over.
      if (!inThread || text(message, "id") != id || !message.contains("mime")) continue;
      auto clip = platform::readFile(platform::joinPath(platform::joinPath(folder_, "media"), id), kClipLimit);
      if (clip.status != platform::ReadStatus::ok) return failure("Aufnahme nicht verfügbar.");
      json::Object reply;
      reply["ok"] = true;
      reply["mime"] = message.at("mime");
      reply["data"] = base64::encodeStd(clip.bytes);
      return reply;
    }
    return failure("Aufnahme nicht gefunden.");
  }

  if (action == "send") {
    std::string token = text(request, "token"), kind = text(request, "kind");
    std::string body = trim(text(request, "text"));
    if (!std::regex_match(token, kMailboxId)) return failure("Sendekennung ungültig.");
    if (kind != "text" && kind != "audio" && kind != "video") return failure("Nachrichtenart ungültig.");
    if (!unicode::validUtf8(body) || unicode::countCodePoints(body) > kTextLimit) return failure("Text zu lang.");
    // A retry carries the same token: the message is stored once.
    for (auto& stored : state_["messages"].as_array()) {
      auto& message = stored.as_object();
      // The sender is part of the match, so equal tokens from two accounts do not collide. The
      // first id is returned, and a retried clip is neither decoded nor written again.
      if (text(message, "from") == accountId && text(message, "token") == token) {
        json::Object reply;
        reply["ok"] = true;
        reply["id"] = message.at("id");
        return reply;
      }
    }
    json::Object message;
    std::string id = newId();
    message["id"] = id;
    message["from"] = accountId;
    message["to"] = peer;
    message["token"] = token;
    message["kind"] = kind;
    message["text"] = body;
    message["created"] = now();
    if (kind == "text") {
      // Only text messages need a body; a recording may come with an empty one.
      if (body.empty()) return failure("Text fehlt.");
    } else {
      std::string mime = text(request, "mime");
      auto duration = request.find("duration_ms");
      // A type with parameters, such as "audio/webm;codecs=opus", is refused; only the bare type
      // passes.
      if (mime.empty() || mime.find(';') != std::string::npos) return failure("Medientyp ungültig.");
      if (duration == request.end() || !duration->value().is_double() || duration->value().as_double() < 1 ||
          duration->value().as_double() > kDurationLimit)
        return failure("Dauer ungültig.");
      if (!isString(request, "data")) return failure("Aufnahme fehlt.");
      auto clip = base64::decodeStd(text(request, "data"));
      if (!clip || clip->empty() || clip->size() > kClipLimit) return failure("Aufnahme ungültig oder zu groß.");
      // The clip is written before its message is added, so a failed write leaves no message that
      // points to a missing file.
      if (!writeWhole(platform::joinPath(folder_, "media"), id, *clip))
        return failure("Ablage des Servers nicht verfügbar.");
      message["mime"] = mime;
      message["duration_ms"] = duration->value();
    }
    state_["messages"].as_array().push_back(std::move(message));
    if (!save()) {
      // Takes the message back out of memory. If it stayed, a retry with the same token would be
      // answered as stored although it never reached the disk.
      state_["messages"].as_array().pop_back();
      return failure("Ablage des Servers nicht verfügbar.");
    }
    json::Object reply;
    reply["ok"] = true;
    reply["id"] = id;
    return reply;
  }

  return failure("Aktion unbekannt.");
}

}  // namespace quorvel::mailbox
