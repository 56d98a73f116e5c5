// The JSON codec: the writer's bytes as peers hash them, and the reader's
// rules for documents, numbers, duplicate keys, bad UTF-8 and nesting.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace quorvel::json {
namespace {

// Expected bytes in this file were produced once with Go 1.19's
// encoding/json (json.Marshal), whose output peers hash.

Value parsed(std::string_view text) {
  auto result = parseGeneric(text);
  EXPECT_TRUE(result.has_value()) << text;
  return result ? *result : Value();
}

struct NumberCase {
  std::uint64_t bits;  // the float64 exactly, as Go had it
  const char* go;
};

TEST(JsonWrite, NumbersAsGoWritesThem) {
  const NumberCase cases[] = {
      {0, "0"},
      {9223372036854775808u, "-0"},
      {4607182418800017408u, "1"},
      {13830554455654793216u, "-1"},
      {4609434218613702656u, "1.5"},
      {4906019910204099648u, "100000000000000000000"},  // 1e20
      {4921056587992461136u, "1e+21"},
      {4952310988906995821u, "1.2345678901234569e+23"},  // 123456789012345678901234
      {4517329193108106637u, "0.000001"},
      {4502148214488346440u, "1e-7"},
      {4591870180066957722u, "0.1"},
      {1, "5e-324"},
      {9218868437227405311u, "1.7976931348623157e+308"},
      {4709381577925197824u, "7100000"},
      {4907451598986591449u, "123456789012345670000"},  // shortest digits, then zeros
      {4728057454355546112u, "123456789.125"},
      {4518434226865098134u, "0.000001234"},
      {4532020583610935537u, "0.00001"},
      {4508321993853365645u, "2.5e-7"},
      {6103021453049119613u, "1e+100"},
      {13725520251343122248u, "-1e-7"},
      {4845873199050653696u, "9007199254740992"},
      {9097811302482466869u, "1.5e+300"},
      {4599075939470750515u, "0.3"},
      {4604180019048437077u, "0.6666666666666666"},
      {4846369599423283200u, "10000000000000000"},
      {4907423718797849648u, "123000000000000000000"},
      {4466977754801308859u, "4.35e-10"},
  };
  for (const auto& c : cases) {
    const double value = std::bit_cast<double>(c.bits);
    EXPECT_EQ(write(Value(value)), c.go) << c.go;
    Writer w;
    w.number(value);
    EXPECT_EQ(w.take(), c.go);
    // What we write reads back as the same float64.
    const Value back = parsed(c.go);
    ASSERT_TRUE(back.is_double()) << c.go;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.get_double()), c.bits) << c.go;
  }
}

TEST(JsonWrite, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonWrite, StringsEscapedAsGoEscapesThem) {
  const struct {
    std::string_view raw;
    const char* go;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // UTF-8 surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},                    // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as its bytes
      {"/\u00e9\U0001F600\u00ad\ufeff", "\"/\u00e9\U0001F600\u00ad\ufeff\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(String(c.raw))), c.go) << c.go;
    Writer w;
    w.string(c.raw);
    EXPECT_EQ(w.take(), c.go);
  }
}

TEST(JsonWrite, GenericObjectsSortKeysByBytes) {
  Object inner;
  inner["<&>"] = "\u2028x\u2029";
  Object object;
  object["b"] = Array();
  object["a"] = std::move(inner);
  object["\u00e9"] = nullptr;
  object["Z"] = true;
  object["x"] = 1.5;
  object["a\""] = String(std::string_view("\0", 1));
  object["\u00e4"] = Array{1.0, "s", false};
  object[""] = "empty";
  const std::string go =
      R"({"":"empty","Z":true,"a":{"\u003c\u0026\u003e":"\u2028x\u2029"},"a\"":"\u0000",)"
      "\"b\":[],\"x\":1.5,\"\u00e4\":[1,\"s\",false],\"\u00e9\":null}";
  const Value value(std::move(object));
  EXPECT_EQ(write(value), go);
  // Written bytes read back as the same value and write again identically.
  const Value back = parsed(go);
  EXPECT_EQ(back, value);
  EXPECT_EQ(write(back), go);
}

TEST(JsonWrite, RecordsKeepTheirFieldOrder) {
  // A direct text message, as both devices encode it for the message hash.
  Writer w;
  w.beginObject();
  w.key("id");
  w.string("0123456789abcdef0123456789abcdef");
  w.key("kind");
  w.string("text");
  w.key("text");
  w.string("Hallo <3");
  w.key("created");
  w.integer(1766467200);
  w.key("mime");
  w.string("");
  w.key("duration_ms");
  w.integer(0);
  w.key("data");
  w.string("");
  w.endObject();
  const std::string bytes = w.take();
  EXPECT_EQ(bytes,
            R"({"id":"0123456789abcdef0123456789abcdef","kind":"text","text":"Hallo \u003c3",)"
            R"("created":1766467200,"mime":"","duration_ms":0,"data":""})");
  EXPECT_EQ(bytes.size(), 135u);

  // Nesting, empty containers, extreme integers and generic values.
  Object generic;
  generic["z"] = 1.0;
  generic["a"] = "x";
  w.beginObject();
  w.key("list");
  w.beginArray();
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(std::numeric_limits<std::int64_t>::max());
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.boolean(false);
  w.endArray();
  w.key("raw");
  w.raw(generic);
  w.key("ok");
  w.boolean(true);
  w.endObject();
  EXPECT_EQ(w.take(),
            R"({"list":[-9223372036854775808,9223372036854775807,{},[],null,false],)"
            R"("raw":{"a":"x","z":1},"ok":true})");
}

TEST(JsonParse, KindsAndWhiteSpace) {
  EXPECT_TRUE(parsed("null").is_null());
  EXPECT_TRUE(parsed(" \t\r\n[]\n ").is_array());
  EXPECT_EQ(parsed("\"x\""), Value("x"));
  EXPECT_TRUE(parsed("{}").is_object());
  EXPECT_EQ(parsed("true"), Value(true));
  EXPECT_EQ(parsed(R"( {"a" : [ 1 , "b" ] } )"), Value(Object{{"a", Array{1.0, "b"}}}));
}

TEST(JsonParse, RefusesWhatIsNotOneDocument) {
  const char* cases[] = {
      "",       "   ",     "{} x",    "1 2",      "{}{}",      "[1,]",     "{\"a\":1,}",
      "01",     "-",       ".5",      "1.",       "+1",        "'a'",      "[1] // c",
      "/*c*/1", "{a:1}",   "\"\t\"",  "\"\\x\"",  "[",         "nul",      "NaN",
      "1e400",  "-1e400",  "\"\\u12\"", "{\"a\"}", "\xef\xbb\xbf{}",  // byte order mark
  };
  for (const char* text : cases) {
    const auto result = parseGeneric(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(JsonParse, NumbersBecomeDoubles) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"7100000", "7100000"},
      {"-0", "-0"},
      {"0", "0"},
      {"-0.0", "-0"},
      {"1E2", "100"},
      {"1.5e3", "1500"},
      {"9007199254740993", "9007199254740992"},  // nearest double
      {"18446744073709551616", "18446744073709552000"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"2e-324", "0"},  // underflow reads as zero, as in Go
      {"-1e-400", "-0"},
      {"0.1", "0.1"},
  };
  for (const auto& c : cases) {
    const Value value = parsed(c.text);
    ASSERT_TRUE(value.is_double()) << c.text;
    EXPECT_EQ(write(value), c.written) << c.text;
  }
}

TEST(JsonParse, LaterDuplicateKeyWins) {
  EXPECT_EQ(write(parsed(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  EXPECT_EQ(write(parsed(R"({"a":{"x":1},"a":{"y":2}})")), R"({"a":{"y":2}})");
  // Keys that differ only in invalid bytes are the same key once repaired.
  EXPECT_EQ(write(parsed("{\"\xff\":1,\"\xfe\":2}")), "{\"\xef\xbf\xbd\":2}");
  // Keys of generic objects are taken exactly.
  EXPECT_EQ(parsed(R"({"A":1,"a":2})").as_object().size(), 2u);
}

TEST(JsonParse, InvalidUtf8BecomesOneReplacementPerByte) {
  const Value value = parsed("{\"k\xff\":\"a\xe2\x82z\xed\xa0\x80\"}");
  const Object& object = value.as_object();
  ASSERT_EQ(object.size(), 1u);
  EXPECT_EQ(object.begin()->key(), "k\xef\xbf\xbd");
  EXPECT_EQ(object.begin()->value(),
            Value("a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"));
}

TEST(JsonParse, UnpairedSurrogateEscapesBecomeReplacement) {
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {R"("\ud800")", "\ufffd"},
      {R"("\uDC00")", "\ufffd"},
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\udc00\ud800\udc00")", "\ufffd\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape
      {R"({"\ud800":"\u00e9"})", nullptr},
  };
  for (const auto& c : cases) {
    const Value value = parsed(c.text);
    if (c.value) {
      EXPECT_EQ(value, Value(c.value)) << c.text;
    } else {
      EXPECT_EQ(value, Value(Object{{"\ufffd", "\u00e9"}})) << c.text;
    }
  }
}

TEST(JsonParse, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parseGeneric(nested(maxDepth)).has_value());
  EXPECT_FALSE(parseGeneric(nested(maxDepth + 1)).has_value());
  // A hostile document fails instead of exhausting the stack.
  EXPECT_FALSE(parseGeneric(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(parseGeneric(nested(200'000)).has_value());
  std::string objects;
  for (std::size_t i = 0; i <= maxDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parseGeneric(objects + "1" + std::string(maxDepth + 1, '}')).has_value());
}

TEST(JsonField, ExactKeyFirstThenLastFoldedKey) {
  const struct {
    const char* document;
    const char* name;
    const char* expected;  // nullptr: no member feeds the field
  } cases[] = {
      {R"({"ID":"a","id":"b","Id":"c"})", "id", "b"},
      {R"({"id":"b","ID":"a"})", "id", "b"},
      {R"({"ID":"a","Id":"c"})", "id", "c"},
      {R"({"Id":"1","ID":"2","Id":"3"})", "id", "3"},  // the last "Id" came last
      {"{\"\u212Aind\":\"x\"}", "kind", "x"},           // KELVIN SIGN folds to k
      {"{\"HA\u017FH\":\"x\"}", "hash", "x"},           // LONG S folds to s
      {R"({"KIND":"x"})", "kind", "x"},
      {R"({"kinds":"x"})", "kind", nullptr},
      {R"({"kin":"x"})", "kind", nullptr},
      {R"({})", "id", nullptr},
  };
  for (const auto& c : cases) {
    const Value document = parsed(c.document);
    const Value* found = field(document.as_object(), c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.document;
    } else {
      ASSERT_NE(found, nullptr) << c.document;
      EXPECT_EQ(*found, Value(c.expected)) << c.document;
    }
  }
}

// readMembers sees what parseGeneric would put into the top-level object,
// one member at a time; strings that stand unchanged in the text come as
// views of it.
TEST(JsonMembers, HandsOutTheTopLevelMembersInOrder) {
  struct Seen {
    std::string key;
    Member::Kind kind;
    std::string text;
    bool inText;
  };
  const std::string text =
      R"({"a":"plain","b":"esc\u0041","c":{"x":"deep","y":[1]},"d":[],"e":1.5,"f":true,"g":null,"a":"again",)"
      "\"h\":\"bad\xff\",\"\xfek\":\"\"}";
  std::vector<Seen> seen;
  auto read = readMembers(text, [&](std::string_view key, Member& value) {
    if (value.inText) {
      EXPECT_GE(value.view.data(), text.data());
      EXPECT_LE(value.view.data() + value.view.size(), text.data() + text.size());
    }
    seen.push_back({std::string(key), value.kind, value.take(), value.inText});
    return true;
  });
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read);
  using K = Member::Kind;
  const std::vector<std::tuple<std::string, K, std::string, bool>> expected = {
      {"a", K::string, "plain", true},   {"b", K::string, "escA", false},     {"c", K::container, "", false},
      {"d", K::container, "", false},    {"e", K::number, "", false},         {"f", K::boolean, "", false},
      {"g", K::null, "", false},         {"a", K::string, "again", true},     {"h", K::string, "bad\uFFFD", false},
      {"\uFFFDk", K::string, "", true},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& [key, kind, value, inText] = expected[i];
    EXPECT_EQ(seen[i].key, key) << i;
    EXPECT_EQ(seen[i].kind, kind) << i;
    EXPECT_EQ(seen[i].text, value) << i;
    EXPECT_EQ(seen[i].inText, inText) << i;
  }
}

TEST(JsonMembers, OnlyObjectsAndNullAreDocuments) {
  const auto none = [](std::string_view, Member&) { return true; };
  EXPECT_EQ(readMembers(" null ", none).value(), false);
  EXPECT_EQ(readMembers("{}", none).value(), true);
  for (const char* text : {"[]", "\"x\"", "1", "true", "{} x", "{\"a\":1e400}", "{\"a\":[1e400]}", "{\"a\""})
    EXPECT_FALSE(readMembers(text, none)) << text;
  // A text with an unpaired surrogate escape is read from a repaired copy,
  // so nothing comes as a view of it.
  std::vector<std::pair<bool, std::string>> strings;
  ASSERT_TRUE(readMembers(R"({"a":"x","b":"\ud800"})", [&](std::string_view, Member& value) {
    strings.emplace_back(value.inText, value.take());
    return true;
  }));
  EXPECT_EQ(strings, (std::vector<std::pair<bool, std::string>>{{false, "x"}, {false, "\uFFFD"}}));
  // A member the caller refuses ends the reading.
  int calls = 0;
  EXPECT_FALSE(readMembers(R"({"a":1,"b":2})", [&](std::string_view, Member&) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel::json

namespace quorvel::json {
namespace {

// Every byte value, at every place of a long text (inside the blocks that are
// checked sixteen bytes at a time and in the tail): plain exactly when the
// writer would copy it unchanged.
TEST(JsonWrite, PlainStringAgreesWithTheWriterForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool plain = byte >= 0x20 && byte < 0x80 && std::string_view("\"\\<>&").find(c) == std::string_view::npos;
    EXPECT_EQ(plainString(std::string(1, c)), plain) << byte;
    for (std::size_t at : {std::size_t(0), std::size_t(15), std::size_t(63), std::size_t(64), std::size_t(130)}) {
      std::string text(131, 'A');
      text[at] = c;
      EXPECT_EQ(plainString(text), plain) << byte << " at " << at;
    }
  }
  EXPECT_TRUE(plainString(""));
}

// The writer skips plain runs in blocks: whatever stands at a place inside a
// block, at its edges or in the tail is escaped as it is alone.
TEST(JsonWrite, LongTextsEscapeAtEveryPlace) {
  for (std::string_view special : {"\"", "\\", "<", "\n", "\x01", "\xe2\x80\xa8", "\xff", "\xc3\xa4"}) {
    const std::string alone = write(Value(std::string(special)));
    for (std::size_t at : {std::size_t(0), std::size_t(15), std::size_t(63), std::size_t(64), std::size_t(127), std::size_t(200)}) {
      std::string text(201, 'A');
      text.replace(at, 1, special);
      const std::string expected =
          "\"" + std::string(at, 'A') + alone.substr(1, alone.size() - 2) + std::string(200 - at, 'A') + "\"";
      EXPECT_EQ(write(Value(text)), expected) << alone << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quorvel::json
