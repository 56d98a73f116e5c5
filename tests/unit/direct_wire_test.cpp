// The direct documents: their encoding and hash, the text rule, the checks of
// text messages and clips, strict decoding and reading from a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/base64.hpp"
#include "direct/wire.hpp"

namespace quorvel {
namespace {

// Checks direct messages and receipts from field values to JSON text and back, with fixed inputs
// and expected results. Small builders make a valid text message, clip bytes and a clip message;
// the tests bend one property at a time and compare what comes back. Validation cases go through
// errorOf, which turns a result into its error text, so the German strings here must match the
// library's wording to the letter. Two tests share one reference hash, which ties encoding and
// decoding together. The last test feeds whole documents through an in-memory channel in uneven
// pieces.
const char* const kInvalidMessage = "Die Nachricht ist ungültig.";
const char* const kInvalidText = "Die Textnachricht ist ungültig.";
const char* const kTooLong = "Aufnahmen dürfen höchstens 42 Sekunden und 5,2 MB umfassen.";
const char* const kInvalidMedia = "Die Mediendaten sind ungültig.";
const char* const kWrongContainer = "Bitte eine passende WebM- oder MP4-Aufnahme verwenden.";
const char* const kUnsupported = "Dieser Nachrichtentyp wird nicht unterstützt.";

// Whole seconds since the epoch, the unit in which a message's Created is checked against the
// clock.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id, time and empty clip fields are fixed because the reference hash covers them; changing
// any of them here breaks the hash and size expectations below.
directWire textMessage(std::string text) {
  return directWire{"0123456789abcdef0123456789abcdef", "text", std::move(text), 1766467200, "", 0, ""};
}

// A WebM clip with the DocType bytes at the given offset.
std::string webm(std::size_t docTypeAt, std::size_t size = 600) {
  // The clip grows if needed so that the seven marker bytes always fit: an offset of 506 with size
  // 512 gives 513 bytes. The rest stays zero, so nothing but the first four bytes and the marker
  // can identify the container.
  std::string clip(std::max(size, docTypeAt + 7), '\0');
  clip.replace(0, 4, "\x1A\x45\xDF\xA3");
  clip.replace(docTypeAt, 7, "\x42\x82\x84webm");
  return clip;
}

// Only the type at bytes 4 to 7 is set; the four size bytes before it stay zero, and the clips
// accepted below show that this is enough. A size below 4 would make replace throw.
std::string mp4(std::size_t size = 64) {
  std::string clip(size, '\0');
  clip.replace(4, 4, "ftyp");
  return clip;
}

// Takes raw bytes and encodes them itself; cases that need a faulty base64 text overwrite Data
// afterwards.
directWire clip(std::string kind, std::string mime, const std::string& bytes, std::int64_t duration = 1000) {
  return directWire{"0123456789abcdef0123456789abcdef", std::move(kind), "", 1766467200, std::move(mime), duration,
                    base64::encodeStd(bytes)};
}

// An empty string means that the message passed, which lets the case tables hold accepted and
// refused messages in one column.
std::string errorOf(const directWire& message) {
  auto result = directValidate(message);
  return result ? std::string() : result.error().message;
}

TEST(DirectWire, HashOfTheReferenceMessage) {
  directWire message = textMessage("Hallo <3");
  EXPECT_EQ(directEncode(message),
            R"({"id":"0123456789abcdef0123456789abcdef","kind":"text","text":"Hallo \u003c3","created":1766467200,)"
            R"("mime":"","duration_ms":0,"data":""})");
  EXPECT_EQ(directEncode(message).size(), 135u);
  EXPECT_EQ(directHash(message), "c3dd9a41c19ef6ee2c78baa6e95721e09de10684c2311b744bd6e0b6976864fd");
}

// The parts around a data text that needs no escaping are the encoding, and
// its hash is the hash of the whole; a data text to escape gives no parts.
TEST(DirectWire, EncodingAroundTheDataText) {
  for (std::string data : {std::string(), std::string("GkXfo59ChoEBQveBAULygQRC"), std::string(100000, 'A'),
                           std::string("a<b"), std::string("\"")}) {
    directWire message = textMessage("Grüße <3");
    message.Data = data;
    auto parts = directEncodeAround(message);
    // Only the data text decides whether there are parts. The message text holds a "<" in every
    // round, and that one is escaped inside the head.
    const bool plain = data.find_first_of("<\"") == std::string::npos;
    ASSERT_EQ(parts.has_value(), plain) << data;
    if (!parts) continue;
    // The same address, not just the same content: the middle part refers to the message's own
    // buffer, so the parts are usable only while the message lives and its Data is unchanged.
    EXPECT_EQ(parts->data.data(), message.Data.data());
    EXPECT_EQ(parts->head + std::string(parts->data) + std::string(parts->tail), directEncode(message));
  }
  directWire message = textMessage("Hallo <3");
  message.Data = std::string(1000, 'Q');
  EXPECT_EQ(directHash(message), directHashBytes(directEncode(message)));
}

TEST(DirectWire, EncodingEscapesExactlyTheProtocolCharacters) {
  directWire message = textMessage("a\"b\\c\nd\te<f>g&h\u2028i\u2029/ä");
  std::string encoded = directEncode(message);
  EXPECT_NE(encoded.find(R"("text":"a\"b\\c\nd\te\u003cf\u003eg\u0026h\u2028i\u2029/ä")"), std::string::npos)
      << encoded;
  directReceipt receipt{true, message.ID, std::string(64, 'a')};
  EXPECT_EQ(directEncode(receipt), R"({"ok":true,"id":"0123456789abcdef0123456789abcdef","hash":")" +
                                       std::string(64, 'a') + "\"}");
}

TEST(DirectWire, TextRule) {
  struct Case {
    std::string text;
    std::size_t limit;
    // Lets line feed and tab through, nothing more: a carriage return is refused even when this is
    // set, and U+2028 and U+2029 pass even when it is not.
    bool lineBreaks;
    bool passes;
  } cases[] = {
      {"", 80, false, true},
      {"Anna Müller", 80, false, true},
      {"a\nb", 80, true, true},
      {"a\tb", 80, true, true},
      {"a\nb", 80, false, false},
      {"a\tb", 80, false, false},
      {"a\rb", 80, true, false},
      {"\x7f", 80, true, false},
      {"\xc2\x85", 80, true, false},  // U+0085 is a control character
      {"\xc2\xa0", 80, true, true},   // no-break space
      {"a\u2028b\u2029", 80, false, true},
      {"a\u200bb", 80, true, false},
      {"a\u202eb", 80, true, false},
      {"\ufeff", 80, true, false},
      {"\u00ad", 80, true, false},
      {"\xff", 80, true, false},
      {std::string(80, 'x'), 80, false, true},
      {std::string(81, 'x'), 80, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(directText(c.text, c.limit, c.lineBreaks), c.passes) << "text: " << c.text;
  // The limit counts code points, not bytes.
  std::string umlauts;
  // Each "ü" is two bytes in UTF-8, so the accepted text has 160 bytes with a limit of 80.
  for (int i = 0; i < 80; ++i) umlauts += "ü";
  EXPECT_TRUE(directText(umlauts, 80, false));
  EXPECT_FALSE(directText(umlauts + "ü", 80, false));
}

TEST(DirectWire, ValidationOfTextMessages) {
  std::string longText;
  // The longest text allowed: 12,000 code points, which are 36,000 bytes. One more "x" makes
  // 12,001 and is refused.
  for (int i = 0; i < 12000; ++i) longText += "€";
  directWire future = textMessage("hi");
  struct Case {
    directWire message;
    // The expected text also tells which check refused. A bad id, time, character or length gives
    // kInvalidMessage; a blank text or a filled clip field in a text message gives kInvalidText; a
    // kind other than the exact lower-case names gives kUnsupported.
    std::string error;
  } cases[] = {
      {textMessage("Hallo"), ""},
      {textMessage(longText), ""},
      {textMessage(longText + "x"), kInvalidMessage},
      {textMessage(" \n\xc2\xa0 "), kInvalidText},
      {textMessage("a\rb"), kInvalidMessage},
      {textMessage("a\u200bb"), kInvalidMessage},
      {textMessage("a\u2028b"), ""},
      {directWire{"0123456789ABCDEF0123456789abcdef", "text", "x", 0, "", 0, ""}, kInvalidMessage},
      {directWire{"0123456789abcdef0123456789abcde", "text", "x", 0, "", 0, ""}, kInvalidMessage},
      {directWire{"0123456789abcdef0123456789abcdef0", "text", "x", 0, "", 0, ""}, kInvalidMessage},
      {directWire{"0123456789abcdef0123456789abcdef", "text", "x", -1, "", 0, ""}, kInvalidMessage},
      {directWire{"0123456789abcdef0123456789abcdef", "text", "x", 0, "", 0, ""}, ""},
      {directWire{"0123456789abcdef0123456789abcdef", "text", "x", 0, "", 5, ""}, kInvalidText},
      {directWire{"0123456789abcdef0123456789abcdef", "text", "x", 0, "text/plain", 0, ""}, kInvalidText},
      {directWire{"0123456789abcdef0123456789abcdef", "text", "x", 0, "", 0, "AAAA"}, kInvalidText},
      {directWire{"0123456789abcdef0123456789abcdef", "Text", "x", 0, "", 0, ""}, kUnsupported},
      {directWire{"0123456789abcdef0123456789abcdef", "image", "x", 0, "", 0, ""}, kUnsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.message), c.error) << directEncode(c.message);

  // One day into the future is still accepted. The clock may tick between
  // building and checking, so the refused case keeps a second of margin.
  future.Created = now() + 86400;
  EXPECT_EQ(errorOf(future), "");
  future.Created = now() + 86402;
  EXPECT_EQ(errorOf(future), kInvalidMessage);
}

TEST(DirectWire, ValidationOfClips) {
  // A clip of exactly the permitted size. With one byte more it is refused as kInvalidMedia, not
  // kTooLong: base64 grows by four characters per three bytes, so the text length alone need not
  // show a single extra byte.
  std::string full = webm(30, kDirectMaxClipBytes);
  directWire noPadding = clip("audio", "audio/webm", webm(30, 601));
  std::string text(noPadding.Data.view());
  ASSERT_TRUE(text.ends_with("="));
  // Removes one of the two "=" so that the length is no longer a multiple of four.
  text.pop_back();
  noPadding.Data = text;
  directWire lineBreak = clip("audio", "audio/webm", webm(30));
  text = lineBreak.Data.view();
  lineBreak.Data = text.insert(76, "\n");
  directWire leftoverBits = clip("audio", "audio/webm", webm(30, 601));  // 601 bytes end in "=="
  text = leftoverBits.Data.view();
  ASSERT_TRUE(text.ends_with("A=="));
  // The last group is "AA==", whose second character carries two bits of the final byte and four
  // unused ones. "B" sets the lowest unused bit, so a lenient decoder would return the same 601
  // bytes; refusing it leaves one valid text per clip.
  text[text.size() - 3] = 'B';
  leftoverBits.Data = text;
  directWire tooLongText = clip("audio", "audio/webm", webm(30));
  // These are 1,733,335 groups of four, or 5,200,005 bytes decoded. The content has no container
  // signature either, so the expected kTooLong shows that the length is judged before the
  // container.
  tooLongText.Data = std::string(6'933'340, 'A');

  struct Case {
    directWire message;
    // The offsets 505 and 506 mark the edge of the DocType search: seven bytes from 505 end at
    // byte 512 and are found, from 506 they end at 513 and are not. MIME types must match exactly,
    // without parameters or capitals, and must fit both the kind and the bytes.
    std::string error;
  } cases[] = {
      {clip("audio", "audio/webm", webm(30)), ""},
      {clip("video", "video/webm", webm(30)), ""},
      {clip("audio", "audio/mp4", mp4()), ""},
      {clip("video", "video/mp4", mp4(16)), ""},
      {clip("video", "video/mp4", mp4(15)), kWrongContainer},
      {clip("audio", "audio/webm", full, 42000), ""},
      {clip("audio", "audio/webm", full + "x", 42000), kInvalidMedia},
      {clip("audio", "audio/webm", webm(30), 0), kTooLong},
      {clip("audio", "audio/webm", webm(30), 42001), kTooLong},
      {tooLongText, kTooLong},
      {clip("audio", "audio/webm", ""), kInvalidMedia},
      {noPadding, kInvalidMedia},
      {lineBreak, kInvalidMedia},
      {leftoverBits, kInvalidMedia},
      {clip("audio", "audio/webm", webm(505)), ""},
      {clip("audio", "audio/webm", webm(506)), kWrongContainer},
      {clip("audio", "audio/webm", webm(505, 512)), ""},
      {clip("video", "audio/webm", webm(30)), kWrongContainer},
      {clip("audio", "audio/webm;codecs=opus", webm(30)), kWrongContainer},
      {clip("audio", "Audio/WebM", webm(30)), kWrongContainer},
      {clip("audio", "audio/mp4", webm(30)), kWrongContainer},
      {clip("audio", "audio/webm", mp4()), kWrongContainer},
  };
  // Prints the size of the data rather than the data, which runs to millions of characters in some
  // cases.
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(c.message), c.error) << c.message.Kind << " " << c.message.MIME << " " << c.message.Data.size();

  // On success the validation hands back the decoded clip, so a caller need not decode Data a
  // second time.
  auto decoded = directValidate(clip("audio", "audio/mp4", mp4()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, mp4());
}

TEST(DirectWire, StrictDecoding) {
  const std::string base = directEncode(textMessage("Hallo <3"));
  struct Case {
    std::string document;
    // Members may be missing, and keys match in any case, but an unknown member, a wrong type or
    // anything except white space after the value makes decoding fail.
    bool decodes;
  } cases[] = {
      {base, true},
      {base + "\n  \t\r\n", true},
      {"  " + base, true},
      {base + base, false},
      {base + "x", false},
      {R"({"id":"0123456789abcdef0123456789abcdef","extra":1})", false},
      {R"({"ID":"0123456789abcdef0123456789abcdef","KIND":"text","Text":"x","Duration_Ms":0})", true},
      {R"({"id":5})", false},
      {R"({"created":"1"})", false},
      {R"({"created":1.5})", false},
      {R"({"created":true})", false},
      {R"({"text":["a"]})", false},
      {R"({"id":"a","ID":7})", false},  // a member overridden later still needs its type
      {R"({"data":"a","Data":7})", false},
      {"null", true},
      {"[]", false},
      {"\"text\"", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    // Fresh messages for each case, so that nothing left by an earlier document can hide a
    // difference between the two decoders.
    directWire message, taken;
    EXPECT_EQ(directDecodeBytes(c.document, message).has_value(), c.decodes) << c.document;
    EXPECT_EQ(directDecodeTaking(c.document, taken).has_value(), c.decodes) << c.document;
  }

  // Which member feeds a field: the exact key over keys of another case,
  // else the last of those; null gives the field up again. Reading from a
  // buffer that the message takes over must give the same.
  const struct {
    std::string document;
    std::string data;
    std::string id;
  } precedence[] = {
      {R"({"data":"QQ==","Data":"Qg=="})", "QQ==", ""},
      {R"({"DATA":"QQ==","Data":"Qg=="})", "Qg==", ""},
      {R"({"Data":"QQ==","data":"Qg==","DATA":"Qw=="})", "Qg==", ""},
      {R"({"data":"QQ==","data":null})", "", ""},
      {R"({"Data":"QQ==","data":null,"DATA":"Qg=="})", "", ""},
      {R"({"data":"QQ==","data":"\u0051g=="})", "Qg==", ""},
      {R"({"data":"\u0051Q==","Id":"x","ID":"y"})", "QQ==", "y"},
      {R"({"data":"QQ==","id":"x"})", "QQ==", "x"},
  };
  for (const auto& c : precedence) {
    directWire viewed, taken;
    ASSERT_TRUE(directDecodeBytes(c.document, viewed)) << c.document;
    ASSERT_TRUE(directDecodeTaking(c.document, taken)) << c.document;
    EXPECT_EQ(viewed.Data, c.data) << c.document;
    EXPECT_EQ(viewed.ID, c.id) << c.document;
    EXPECT_EQ(taken, viewed) << c.document;
  }

  directWire message;
  ASSERT_TRUE(directDecodeBytes(
      R"({"ID":"0123456789abcdef0123456789abcdef","kind":"text","text":"Hallo \u003C3","created":1766467200})",
      message));
  // The document leaves out mime, duration_ms and data; the comparison holds because the missing
  // members stay empty or zero, as textMessage sets them.
  EXPECT_EQ(message, textMessage("Hallo <3"));
  // The hash is taken over the re-encoded fields, whatever form was sent.
  EXPECT_EQ(directHash(message), "c3dd9a41c19ef6ee2c78baa6e95721e09de10684c2311b744bd6e0b6976864fd");

  directReceipt receipt;
  EXPECT_TRUE(directDecodeBytes(R"({"ok":true,"id":"x","hash":"y"})" "\n", receipt));
  EXPECT_TRUE(receipt.OK);
  EXPECT_EQ(receipt.ID, "x");
  // Receipts are as strict as messages: an extra member is refused even when it is empty.
  EXPECT_FALSE(directDecodeBytes(R"({"ok":true,"id":"x","hash":"y","note":""})", receipt));
  EXPECT_FALSE(directDecodeBytes(R"({"ok":"true"})", receipt));
}

// A channel that hands out a document in pieces of the given sizes, in turn.
class PieceChannel final : public ssh::Channel {
 public:
  // The list of sizes must not be empty, since read takes a remainder by its length, and must hold
  // no zero, since a read of zero bytes looks like the end of the document.
  PieceChannel(std::string document, std::vector<std::size_t> pieces)
      : document_(std::move(document)), pieces_(std::move(pieces)) {}
  ssh::SshResult<> write(ByteView) override { return {}; }
  ssh::SshResult<> closeWrite() override { return {}; }
  ssh::SshResult<std::size_t> read(std::span<std::uint8_t> into) override {
    // The smallest of the caller's buffer, the next piece size and what is left. Once the document
    // is used up the last of these is 0, and that zero count is how the reader learns of the end.
    std::size_t count = std::min({into.size(), pieces_[turn_++ % pieces_.size()], document_.size() - at_});
    std::memcpy(into.data(), document_.data() + at_, count);
    at_ += count;
    return count;
  }
  ssh::SshResult<Bytes> readToEnd(std::size_t) override { return Bytes(); }
  ssh::SshResult<bool> request(std::string_view, ByteView, bool) override { return false; }
  void close() override {}
  ssh::SshResult<> peerClosed() override { return {}; }

 private:
  std::string document_;
  std::vector<std::size_t> pieces_;
  // at_ is the offset of the next byte to hand out and never passes the document's size; turn_
  // counts the reads and picks the piece size.
  std::size_t at_ = 0, turn_ = 0;
};

// A document is read from the channel whatever the sizes in which it comes,
// up to 7,100,000 bytes white space included, and no further.
TEST(DirectWire, DecodeFromAChannelUpToTheLimit) {
  const directWire largest = clip("video", "video/webm", webm(30, kDirectMaxClipBytes), kDirectMaxDurationMs);
  const std::string document = directEncode(largest) + "\n";
  // The sizes lie on and just beside 32 KiB, alternate large with tiny, and in the last list allow
  // the whole document in one read if the caller's buffer has room.
  const std::vector<std::vector<std::size_t>> pieceSizes = {
      {32 * 1024}, {1, 32 * 1024 - 1, 32 * 1024 + 1}, {70'000, 3}, {kDirectDocumentLimit + 1}};
  for (const auto& pieces : pieceSizes) {
    // Used for both documents in turn: the comparison with the largest clip also shows that the
    // text "Hallo" of the first is replaced by the empty one.
    directWire read;
    PieceChannel small(directEncode(textMessage("Hallo")), pieces);
    ASSERT_TRUE(directDecode(small, read)) << pieces[0];
    EXPECT_EQ(read, textMessage("Hallo"));
    // Padded with spaces to exactly the limit. The subtraction is unsigned, so the largest clip's
    // document must stay below kDirectDocumentLimit, or the count would wrap round to a huge
    // number.
    PieceChannel exact(document + std::string(kDirectDocumentLimit - document.size(), ' '), pieces);
    ASSERT_TRUE(directDecode(exact, read)) << pieces[0];
    EXPECT_EQ(read, largest) << pieces[0];
    PieceChannel over(document + std::string(kDirectDocumentLimit + 1 - document.size(), ' '), pieces);
    // The byte too many is only a space after a complete document, so the size alone causes the
    // refusal.
    EXPECT_FALSE(directDecode(over, read)) << pieces[0];
  }
}

}  // namespace
}  // namespace quorvel
