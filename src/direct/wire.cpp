#include "direct/wire.hpp"

#include <chrono>
#include <variant>

#include "core/base64.hpp"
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

// One field of a strictly read document and where its value goes.
struct FieldSpec {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

// Null leaves a field as it is; a value of another type is refused.
bool assign(const FieldSpec& spec, const json::Value& value) {
  if (value.is_null()) return true;
  if (auto* text = std::get_if<std::string*>(&spec.target)) {
    if (!value.is_string()) return false;
    **text = std::string(value.get_string());
    return true;
  }
  if (auto* integer = std::get_if<std::int64_t*>(&spec.target)) return directFields::wholeNumber(value, **integer);
  if (!value.is_bool()) return false;
  *std::get<bool*>(spec.target) = value.get_bool();
  return true;
}

bool fits(const FieldSpec& spec, const json::Value& value) {
  std::int64_t ignored = 0;
  if (value.is_null()) return true;
  if (std::holds_alternative<std::string*>(spec.target)) return value.is_string();
  if (std::holds_alternative<bool*>(spec.target)) return value.is_bool();
  return directFields::wholeNumber(value, ignored);
}

Result<> decodeStrict(std::string_view bytes, std::span<const FieldSpec> fields) {
  auto parsed = json::parseGeneric(bytes);
  if (!parsed) return fail(kDirectUnavailable);
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return fail(kDirectUnavailable);
  const json::Object& object = parsed->get_object();
  // Every member must feed a field and carry that field's type, even one
  // that a later member of the same field overrides.
  for (const auto& member : object) {
    const FieldSpec* matched = nullptr;
    for (const auto& spec : fields)
      if (!matched && unicode::equalFold(member.key(), spec.name)) matched = &spec;
    if (!matched || !fits(*matched, member.value())) return fail(kDirectUnavailable);
  }
  for (const auto& spec : fields)
    if (const json::Value* value = json::field(object, spec.name)) assign(spec, *value);
  return {};
}

template <class Document>
Result<> readDocument(ssh::Channel& channel, Document& target) {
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

Result<std::string> directValidate(const directWire& message) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (!isLowerHex(message.ID, 32) || message.Created < 0 || message.Created > now + kFutureSlackSeconds ||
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
  auto clip = base64::decodeStd(message.Data);
  if (!clip || clip->empty() || clip->size() > kDirectMaxClipBytes || base64::encodeStd(*clip) != message.Data)
    return fail(kInvalidMedia);
  if (!containerMatches(message, *clip)) return fail(kWrongContainer);
  return std::move(*clip);
}

std::string directHash(const directWire& message) {
  static const char digits[] = "0123456789abcdef";
  auto digest = crypto::sha256(asBytes(directEncode(message)));
  std::string text;
  text.reserve(64);
  for (auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

Result<> directDecodeBytes(std::string_view bytes, directWire& target) {
  const FieldSpec fields[] = {
      {"id", &target.ID},     {"kind", &target.Kind},         {"text", &target.Text}, {"created", &target.Created},
      {"mime", &target.MIME}, {"duration_ms", &target.Duration}, {"data", &target.Data},
  };
  return decodeStrict(bytes, fields);
}

Result<> directDecodeBytes(std::string_view bytes, directReceipt& target) {
  const FieldSpec fields[] = {{"ok", &target.OK}, {"id", &target.ID}, {"hash", &target.Hash}};
  return decodeStrict(bytes, fields);
}

Result<> directDecode(ssh::Channel& channel, directWire& target) { return readDocument(channel, target); }
Result<> directDecode(ssh::Channel& channel, directReceipt& target) { return readDocument(channel, target); }

}  // namespace quorvel
