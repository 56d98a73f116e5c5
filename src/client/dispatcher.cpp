#include "client/dispatcher.hpp"

#include <array>
#include <optional>
#include <string>

#include "client/contact_cache.hpp"
#include "client/mailbox.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

const char* const kInvalidBody = "Nachricht ungültig oder zu groß.";
const char* const kUnknownAction = "Aktion nicht verfügbar";
const char* const kStartModeMissing = "Startmodus fehlt.";
const char* const kStartModeNotSaved = "Startmodus konnte nicht gespeichert werden.";
const char* const kUnreliable = "Keine verlässliche Bestätigung. Vor erneutem Senden Verlauf prüfen.";

constexpr std::array<std::string_view, 6> kMailboxActions = {"state", "add", "remove", "thread", "media", "send"};
constexpr std::array<std::string_view, 3> kCachedActions = {"state", "add", "remove"};
// A "data" text from this length on is kept out of the parsed request.
constexpr std::size_t kLargeData = 64 * 1024;

bool contains(auto const& list, std::string_view name) {
  for (auto entry : list)
    if (entry == name) return true;
  return false;
}

json::Object device(clientState& state) {
  auto marker = platform::lookup(platform::joinPath(state.dir, kStartMarker));
  auto saved = readBook(state);
  json::Object reply;
  reply["ok"] = true;
  reply["key"] = state.key;
  if (saved)
    reply["saved"] = std::move(*saved);
  else
    reply["saved"] = nullptr;
  // Only a marker known to be absent means the mailbox route.
  reply["direct"] = marker.found != platform::Found::missing;
  return reply;
}

Result<json::Object> startup(clientState& state, const json::Object& request) {
  auto direct = request.find("direct");
  if (direct == request.end() || !direct->value().is_bool()) return fail(kStartModeMissing);
  std::string path = platform::joinPath(state.dir, kStartMarker);
  if (direct->value().get_bool()) {
    auto created = platform::createExclusive(path);
    if (created.status == platform::Created::failed) return fail(kStartModeNotSaved);
    if (created.status == platform::Created::created && !created.file.close()) return fail(kStartModeNotSaved);
  } else if (platform::removeFile(path) == platform::Removed::failed) {
    return fail(kStartModeNotSaved);
  }
  json::Object reply;
  reply["ok"] = true;
  return reply;
}

Result<json::Object> mailbox(clientState& state, std::string_view name, std::string_view body) {
  auto reply = exchange(kMailboxEndpoint, kMailboxHostKey, *state.signer, body, {}, &state.exchanges);
  if (!reply) {
    // Only a failure before the request was written is shown as it is; after
    // that the server may have acted on it.
    if (reply.error().stage == MailboxStage::beforeRequest) return std::unexpected(reply.error().fault);
    return fail(kUnreliable);
  }
  auto ok = reply->find("ok");
  bool confirmed = ok != reply->end() && ok->value().is_bool() && ok->value().get_bool();
  if (confirmed && contains(kCachedActions, name)) {
    auto cached = storeBook(state, *reply);
    (*reply)["cached"] = cached.has_value();
  }
  return std::move(*reply);
}

// Where a clip's "data" text lies in the body: the value of the last member
// named "data", when it is a long text that stands in the body unchanged
// (no escapes, valid UTF-8, as base64 always does). One scan of the members
// finds it without building a tree of the megabytes.
struct LargeData {
  std::size_t at = 0, length = 0;
};

std::optional<LargeData> findLargeData(std::string_view body) {
  if (body.size() < kLargeData) return std::nullopt;
  std::optional<LargeData> found;
  auto read = json::readMembers(body, [&](std::string_view key, json::Member& value) {
    if (key != "data") return true;
    found.reset();
    if (value.kind == json::Member::Kind::string && value.inText && value.view.size() >= kLargeData)
      found = LargeData{static_cast<std::size_t>(value.view.data() - body.data()), value.view.size()};
    return true;
  });
  if (!read || !*read) return std::nullopt;
  return found;
}

}  // namespace

Result<json::Object> rpc(clientState& state, std::string body) {
  if (body.size() > kActionBodyLimit) return fail(kInvalidBody);
  // A body with a long "data" text is parsed with that text cut out (its
  // value left as the empty text, which parses the same everywhere else);
  // the direct route gets the text where it lies in the body.
  auto large = findLargeData(body);
  Result<json::Value> parsed;
  if (large) {
    std::string rest;
    rest.reserve(body.size() - large->length);
    rest.append(body, 0, large->at).append(body, large->at + large->length);
    parsed = json::parseGeneric(rest);
  } else {
    parsed = json::parseGeneric(body);
  }
  if (!parsed) return fail(kInvalidBody);
  json::Object request;
  if (parsed->is_object())
    request = std::move(parsed->as_object());
  else if (!parsed->is_null())
    return fail(kInvalidBody);

  std::string name;
  if (auto action = request.find("action"); action != request.end() && action->value().is_string())
    name = std::string(action->value().as_string());

  if (name == "device") return device(state);
  if (name == "startup") return startup(state, request);
  if (name.starts_with("direct_")) {
    if (!large) return state.peer->call(request);
    return state.peer->call(request, MessageData(std::move(body), large->at, large->length));
  }
  if (contains(kMailboxActions, name)) return mailbox(state, name, body);
  return fail(kUnknownAction);
}

}  // namespace quorvel
