#include "direct/wire.hpp"


#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "core/base64.hpp"
#include "core/buffers.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "crypto/gcrypt.hpp"
#include "direct/fields.hpp"
#include "direct/peer.hpp"

namespace quorvel {
namespace {

constexpr std::int64_t kFutureSlackSeconds = 86'400;
constexpr std::size_t kWebmSearchBytes = 512;
constexpr std::size_t kMinWebmBytes = 4;
constexpr std::size_t kMinMp4Bytes = 16;
constexpr std::string_view kEbmlMagic = "\x1A\x45\xDF\xA3";
constexpr std::string_view kWebmDocType = "\x42\x82\x84webm";

const char* const kInvalidMessage = "Die Nachricht ist ungültig.";
const char* const kInvalidText = "Die Textnachricht ist ungültig.";
const char* const kTooLong = "Aufnahmen dürfen höchstens 42 Sekunden und 5,2 MB umfassen.";
const char* const kInvalidMedia = "Die Mediendaten sind ungültig.";
const char* const kWrongContainer = "Bitte eine passende WebM- oder MP4-Aufnahme verwenden.";
const char* const kUnsupportedKind = "Dieser Nachrichtentyp wird nicht unterstützt.";

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool containerMatches(const directWire& message, std::string_view clip) {
  if (message.MIME == message.Kind + "/webm") {
    if (clip.size() < kMinWebmBytes || !clip.starts_with(kEbmlMagic)) return false;
    return clip.substr(0, kWebmSearchBytes).find(kWebmDocType) != std::string_view::npos;
  }
  if (message.MIME == message.Kind + "/mp4") return clip.size() >= kMinMp4Bytes && clip.substr(4, 4) == "ftyp";
  return false;
}

// One field of a strictly read document: where its value goes, and the
// value it had before reading, which a null restores.
struct FieldRule {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, bool*, MessageData*> target;
  std::variant<const std::string*, const std::int64_t*, const bool*, const MessageData*> before;
};

// Puts one member's value into its field; a value of another type is refused.
bool assign(const FieldRule& entry, json::Member& value) {
  using Kind = json::Member::Kind;
  if (value.kind == Kind::null) {
    std::visit([&](auto* to) { *to = *std::get<const std::remove_pointer_t<decltype(to)>*>(entry.before); },
               entry.target);
    return true;
  }
  if (auto* text = std::get_if<std::string*>(&entry.target)) {
    if (value.kind != Kind::string) return false;
    **text = value.take();
    return true;
  }
  if (auto* data = std::get_if<MessageData*>(&entry.target)) {
    if (value.kind != Kind::string) return false;
    **data = value.take();
    return true;
  }
  if (auto* integer = std::get_if<std::int64_t*>(&entry.target))
    return value.kind == Kind::number && fields::wholeNumber(value.number, **integer);
  if (value.kind != Kind::boolean) return false;
  *std::get<bool*>(entry.target) = value.boolean;
  return true;
}

bool fits(const FieldRule& entry, const json::Member& value) {
  using Kind = json::Member::Kind;
  std::int64_t ignored = 0;
  if (value.kind == Kind::null) return true;
  if (std::holds_alternative<std::string*>(entry.target) || std::holds_alternative<MessageData*>(entry.target))
    return value.kind == Kind::string;
  if (std::holds_alternative<bool*>(entry.target)) return value.kind == Kind::boolean;
  return value.kind == Kind::number && fields::wholeNumber(value.number, ignored);
}

// Every member must feed a field and carry that field's type, even one that
// a later member of the same field overrides. A key equal to the field's
// name wins over keys that match it only without regard to case; among
// those, the last one wins.
//
// With an owner (the buffer that bytes views), the data text is not copied
// out of it: once every other field has its copy, the data keeps the buffer
// and names its stretch of it, so a clip document is never held twice.
Result<> decodeStrict(std::string_view bytes, std::span<const FieldRule> rules, std::string* owner = nullptr) {
  std::array<bool, 8> exact{};  // per field: its exact key was seen; no document has more fields
  const FieldRule* taker = nullptr;  // the data field, while its value is a view of *owner
  std::string_view taken;
  auto read = json::readMembers(bytes, [&](std::string_view key, json::Member& value) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (!unicode::equalFold(key, rules[i].name)) continue;
      const bool isExact = key == rules[i].name;
      if (exact[i] && !isExact) return fits(rules[i], value);  // overridden, but its type still counts
      exact[i] = exact[i] || isExact;
      const bool large = std::holds_alternative<MessageData*>(rules[i].target);
      if (large) taker = nullptr;
      if (owner && large && value.kind == json::Member::Kind::string && value.inText) {
        taker = &rules[i];
        taken = value.view;
        return true;
      }
      return assign(rules[i], value);
    }
    return false;
  });
  if (!read) return fail(kDirectUnavailable);
  if (taker) {
    const std::size_t at = static_cast<std::size_t>(taken.data() - owner->data());
    *std::get<MessageData*>(taker->target) = MessageData(std::move(*owner), at, taken.size());
  }
  return {};
}

template <class Document>
Result<> decodeInto(std::string_view bytes, Document& target, std::string* owner = nullptr);

template <>
Result<> decodeInto(std::string_view bytes, directWire& target, std::string* owner) {
  directWire read = target;
  const FieldRule rules[] = {
      {"id", &read.ID, &target.ID},
      {"kind", &read.Kind, &target.Kind},
      {"text", &read.Text, &target.Text},
      {"created", &read.Created, &target.Created},
      {"mime", &read.MIME, &target.MIME},
      {"duration_ms", &read.Duration, &target.Duration},
      {"data", &read.Data, &target.Data},
  };
  if (auto done = decodeStrict(bytes, rules, owner); !done) return done;
  target = std::move(read);
  return {};
}

template <>
Result<> decodeInto(std::string_view bytes, directReceipt& target, std::string*) {
  directReceipt read = target;
  const FieldRule rules[] = {
      {"ok", &read.OK, &target.OK}, {"id", &read.ID, &target.ID}, {"hash", &read.Hash, &target.Hash}};
  if (auto done = decodeStrict(bytes, rules); !done) return done;
  target = std::move(read);
  return {};
}

// Reads the channel to its end, at most kDirectDocumentLimit bytes, into
// a buffer that the decoded message may take over. The channel writes
// straight into the buffer's free room.
Result<std::string> readAll(ssh::Channel& channel) {
  constexpr std::size_t kChunk = 32 * 1024;
  std::string all;
  all.reserve(kChunk);
  for (;;) {
    // A document longer than one chunk may be a clip of megabytes: room for
    // the largest at once, so that it is not copied again each time the
    // buffer would double (pages not written to cost nothing). One byte
    // more than the limit tells a document that is too long. A block kept
    // from an earlier clip serves where there is one.
    if (all.size() == all.capacity()) {
      std::string larger = buffers::take(kDirectDocumentLimit + 1);
      larger.append(all);
      all = std::move(larger);
    }
    const std::size_t had = all.size();
    const std::size_t room = std::min(all.capacity(), kDirectDocumentLimit + 1) - had;
    ssh::SshResult<std::size_t> got = 0;
    all.resize_and_overwrite(had + room, [&](char* bytes, std::size_t) {
      got = channel.read(std::span(reinterpret_cast<std::uint8_t*>(bytes) + had, room));
      return had + (got ? *got : 0);
    });
    if (!got) return fail(kDirectUnavailable);
    if (*got == 0) return all;
    if (all.size() > kDirectDocumentLimit) return fail(kDirectUnavailable);
  }
}

Result<> readDocument(ssh::Channel& channel, directWire& target) {
  auto bytes = readAll(channel);
  if (!bytes) return std::unexpected(bytes.error());
  return directDecodeTaking(std::move(*bytes), target);
}

Result<> readDocument(ssh::Channel& channel, directReceipt& target) {
  auto bytes = channel.readToEnd(kDirectDocumentLimit);
  if (!bytes) return fail(kDirectUnavailable);
  return directDecodeBytes(asText(*bytes), target);
}

}  // namespace

std::string directEncode(const directWire& message) {
  json::Writer w;
  directWrite(w, message);
  return w.take();
}

void directWrite(json::Writer& w, const directWire& message) {
  w.beginObject();
  w.key("id");
  w.string(message.ID);
  w.key("kind");
  w.string(message.Kind);
  w.key("text");
  w.string(message.Text);
  w.key("created");
  w.integer(message.Created);
  w.key("mime");
  w.string(message.MIME);
  w.key("duration_ms");
  w.integer(message.Duration);
  w.key("data");
  w.string(message.Data);
  w.endObject();
}

std::string directEncode(const directReceipt& receipt) {
  json::Writer w;
  w.beginObject();
  w.key("ok");
  w.boolean(receipt.OK);
  w.key("id");
  w.string(receipt.ID);
  w.key("hash");
  w.string(receipt.Hash);
  w.endObject();
  return w.take();
}

bool directText(std::string_view text, std::size_t limit, bool lineBreaks) {
  std::size_t count = 0;
  for (const auto& d : unicode::CodePoints(text)) {
    if (!d.valid || ++count > limit) return false;
    char32_t cp = d.codePoint;
    if (unicode::isFormat(cp)) return false;
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control && !(lineBreaks && (cp == U'\n' || cp == U'\t'))) return false;
  }
  return true;
}

Result<std::string> directValidate(const directWire& message, ClockCheck clock) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  bool ahead = clock == ClockCheck::checked && message.Created > now + kFutureSlackSeconds;
  if (!isLowerHex(message.ID, 32) || message.Created < 0 || ahead ||
      !directText(message.Text, kDirectTextLimit, true))
    return fail(kInvalidMessage);

  if (message.Kind == "text") {
    if (unicode::trimWhiteSpace(message.Text).empty() || !message.Data.empty() || !message.MIME.empty() ||
        message.Duration != 0)
      return fail(kInvalidText);
    return std::string();
  }
  if (message.Kind != "audio" && message.Kind != "video") return fail(kUnsupportedKind);

  if (message.Duration < 1 || message.Duration > kDirectMaxDurationMs || message.Data.size() > kDirectMaxClipBase64)
    return fail(kTooLong);
  // The strict decoder takes only the canonical text of some bytes, so the
  // text is the clip's one standard encoding without encoding it again.
  std::string clip = buffers::take(message.Data.size() / 4 * 3);
  if (!base64::decodeStdInto(message.Data, clip) || clip.empty() || clip.size() > kDirectMaxClipBytes)
    return fail(kInvalidMedia);
  if (!containerMatches(message, clip)) return fail(kWrongContainer);
  return clip;
}

std::optional<EncodedParts> directEncodeAround(const directWire& message) {
  if (!json::plainString(message.Data)) return std::nullopt;
  // The encoding is the other fields, then the data text as it stands.
  directWire rest{message.ID, message.Kind, message.Text, message.Created, message.MIME, message.Duration, {}};
  constexpr std::string_view tail = "\"}";
  EncodedParts parts{directEncode(rest), message.Data, tail};  // head ends with "data":""}
  parts.head.resize(parts.head.size() - tail.size());
  return parts;
}

std::string directHash(const directWire& message) {
  auto parts = directEncodeAround(message);
  if (!parts) return directHashBytes(directEncode(message));
  return lowerHex(crypto::sha256({parts->head, parts->data, parts->tail}));
}

std::string directHashBytes(std::string_view encoded) { return lowerHex(crypto::sha256({encoded})); }

Result<> directDecodeBytes(std::string_view bytes, directWire& target) { return decodeInto(bytes, target); }
Result<> directDecodeBytes(std::string_view bytes, directReceipt& target) { return decodeInto(bytes, target); }
Result<> directDecodeTaking(std::string bytes, directWire& target) { return decodeInto(bytes, target, &bytes); }

Result<> directDecode(ssh::Channel& channel, directWire& target) { return readDocument(channel, target); }
Result<> directDecode(ssh::Channel& channel, directReceipt& target) { return readDocument(channel, target); }

}  // namespace quorvel
