#pragma once
// The two documents of a direct session: the message that the sender writes
// and the receipt that the receiver answers with, their checks, and the hash
// that binds a receipt to exactly one message. Both devices hash the same
// bytes, so the encoding here is part of the protocol between devices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/buffers.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "ssh/ssh.hpp"

namespace quorvel {

// The "data" text of a message. It can be a stretch of a larger buffer that
// it owns (the document or the request body it came in), so that a clip's
// megabytes are used where they were read instead of being copied or moved
// to the front of a buffer of their own.
class MessageData {
 public:
  MessageData() = default;
  MessageData(std::string text) : buffer_(std::move(text)), length_(buffer_.size()) {}
  MessageData(const char* text) : MessageData(std::string(text)) {}
  // The length bytes of buffer from at on.
  MessageData(std::string buffer, std::size_t at, std::size_t length)
      : buffer_(std::move(buffer)), at_(at), length_(length) {}
  MessageData(const MessageData&) = default;
  MessageData(MessageData&&) = default;
  MessageData& operator=(const MessageData&) = default;
  // A clip-size buffer is kept for the next clip when it is let go.
  MessageData& operator=(MessageData&& other) noexcept {
    if (this != &other) {
      buffers::giveBack(std::move(buffer_));
      buffer_ = std::move(other.buffer_);
      at_ = other.at_;
      length_ = other.length_;
    }
    return *this;
  }
  ~MessageData() { buffers::giveBack(std::move(buffer_)); }

  std::string_view view() const { return std::string_view(buffer_).substr(at_, length_); }
  operator std::string_view() const { return view(); }
  const char* data() const { return buffer_.data() + at_; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::string buffer_;
  std::size_t at_ = 0, length_ = 0;
};

struct directWire {
  std::string ID;         // "id": 32 lower-case hex characters, kept for every retry
  std::string Kind;       // "kind": "text", "audio" or "video"
  std::string Text;       // "text"
  std::int64_t Created = 0;  // "created": Unix seconds of the sender's first save
  std::string MIME;       // "mime": kind + "/webm" or "/mp4" for clips
  std::int64_t Duration = 0;  // "duration_ms"
  MessageData Data;        // "data": the clip in standard base64 with padding
  bool operator==(const directWire&) const = default;
};

struct directReceipt {
  bool OK = false;    // "ok"
  std::string ID;     // "id"
  std::string Hash;   // "hash": directHash of the stored message
};

// Limits of a message.
inline constexpr std::size_t kDirectTextLimit = 12'000;
inline constexpr std::int64_t kDirectMaxDurationMs = 42'000;
inline constexpr std::size_t kDirectMaxClipBytes = 5'200'000;
inline constexpr std::size_t kDirectMaxClipBase64 = 6'933'336;
// A document on the channel, trailing white space included: the largest
// clip's base64 and the longest text, every character escaped, with the
// other fields and room to spare. The mailbox route and the page's actions
// carry the same messages and take this bound from here.
inline constexpr std::size_t kDirectDocumentLimit = 7'100'000;
static_assert(kDirectDocumentLimit > kDirectMaxClipBase64 + 6 * kDirectTextLimit + 1024);

// The compact JSON of a document, fields in their fixed order, without the
// line feed that follows it on a channel.
std::string directEncode(const directWire& message);
std::string directEncode(const directReceipt& receipt);
// Writes the message object into a larger document.
void directWrite(json::Writer& w, const directWire& message);

// Answers only yes or no: whether text is valid UTF-8 of at most limit code
// points without format characters (Cf) or control characters; line feed and
// tab only when lineBreaks is set.
bool directText(std::string_view text, std::size_t limit, bool lineBreaks);

// Whether a check holds a message's "created" against this device's clock.
// A stored message was checked against the clock when it was saved; read
// back later it keeps its time, whatever the clock says by then.
enum class ClockCheck { checked, ignored };

// The decoded clip for "audio" and "video", empty for "text".
Result<std::string> directValidate(const directWire& message, ClockCheck clock = ClockCheck::checked);

// directEncode(message) as head + data + tail, where data is the message's
// own data text: possible when that text needs no escaping, as a clip's
// base64 never does. A caller hashes or sends the megabytes where they lie
// instead of in a copy. Empty when the data text must be escaped.
struct EncodedParts {
  std::string head;
  std::string_view data, tail;
};
std::optional<EncodedParts> directEncodeAround(const directWire& message);

// SHA-256 of directEncode(message) in 64 lower-case hex characters.
std::string directHash(const directWire& message);
// The same hash of bytes that directEncode has already made, for callers
// that send those bytes too.
std::string directHashBytes(std::string_view encoded);

// Strict reading of one document: keys match fields regardless of letter
// case, an unknown key or a value of the wrong type is refused, and only
// white space may follow the value.
Result<> directDecodeBytes(std::string_view bytes, directWire& target);
Result<> directDecodeBytes(std::string_view bytes, directReceipt& target);
// The same for a document whose buffer the message may keep: its data is
// then that buffer, not a copy, so a clip document is never held twice.
Result<> directDecodeTaking(std::string bytes, directWire& target);

// Reads the channel to its end (at most kDirectDocumentLimit bytes) and
// decodes one document from it.
Result<> directDecode(ssh::Channel& channel, directWire& target);
Result<> directDecode(ssh::Channel& channel, directReceipt& target);

}  // namespace quorvel
