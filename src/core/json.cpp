// The JSON reader. This is the one file of the program that compiles
// Boost.JSON's sources (header-only use, nothing to link).
#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace quorvel::json {

namespace {

const char* const invalidDocument = "JSON-Dokument ungültig.";

String validString(std::string_view raw) {
  if (unicode::validUtf8(raw)) return String(raw);
  return String(unicode::toValidUtf8(raw));
}

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
// Estimated decimal exponent of the leading non-zero digit of a JSON number,
// enough to tell an underflow from an overflow.
long long leadingExponent(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long integerDigits = 0;
  long long leadingZeros = 0;  // zeros before the first non-zero digit
  bool seenNonZero = false;
  bool inFraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      inFraction = true;
      continue;
    }
    if (!inFraction) ++integerDigits;
    if (!seenNonZero) {
      if (c == '0') {
        ++leadingZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    constexpr long long saturation = 1'000'000'000;
    for (; i < number.size(); ++i) {
      if (exponent < saturation) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return integerDigits - leadingZeros - 1 + exponent;
}
#endif

// Every number becomes the double nearest to its decimal text, as Go reads
// it: a value too small for a double becomes zero of its sign, one too large
// is refused.
std::optional<double> toDouble(std::string_view number) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  double value = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (ec == std::errc() && ptr == end) return value;
  if (ec == std::errc::result_out_of_range && leadingExponent(number) < 0) {
    return number.front() == '-' ? -0.0 : 0.0;
  }
  return std::nullopt;
#else
  // A standard library without from_chars for doubles (libc++ 16, which the
  // fuzz build uses): strtod rounds correctly as well and reads the same
  // grammar; nothing here sets a locale, so the decimal point is '.'.
  const std::string text(number);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Too small a value comes back as zero of its sign, too large as infinity.
  if (std::isinf(value)) return std::nullopt;
  return value;
#endif
}

// Keeps the last member of every key, at the place where it came last, so
// that field() sees the members in the order in which they finally appeared.
Object buildObject(std::vector<std::pair<std::string, Value>>& members) {
  const std::size_t n = members.size();
  std::vector<bool> keep(n, true);
  constexpr std::size_t smallObject = 16;
  if (n <= smallObject) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n && keep[i]; ++j) {
        if (members[i].first == members[j].first) keep[i] = false;
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = n; i-- > 0;) {
      if (!seen.insert(members[i].first).second) keep[i] = false;
    }
  }
  Object object;
  object.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) object.emplace(members[i].first, std::move(members[i].second));
  }
  return object;
}

// What Boost's tokenizer asks of every handler; the sizes are bounded by the
// callers' byte limits, not here.
struct HandlerBase {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
};

// Builds the value from Boost's tokens with an explicit stack of open
// containers, so our own code does not recurse per level.
class Builder : public HandlerBase {
 public:

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    frames_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Object object = buildObject(frames_.back().members);
    frames_.pop_back();
    place(Value(std::move(object)));
    return true;
  }
  bool on_array_begin(error_code&) {
    frames_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    Array array = std::move(frames_.back().elements);
    frames_.pop_back();
    place(Value(std::move(array)));
    return true;
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    frames_.back().key = unicode::toValidUtf8(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    // A string that came in one piece goes into its value without a detour
    // through text_: a clip's base64 text is megabytes long.
    if (text_.empty()) {
      place(Value(validString(std::string_view(part.data(), part.size()))));
      return true;
    }
    text_.append(part.data(), part.size());
    place(Value(validString(text_)));
    text_.clear();
    return true;
  }

  // Boost reports small integers as such; every number is read again from
  // its text so that "-0" keeps its sign and large ones round correctly.
  bool on_number_part(string_view part, error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view part, error_code& ec) { return onNumber(part, ec); }
  bool on_uint64(std::uint64_t, string_view part, error_code& ec) { return onNumber(part, ec); }
  bool on_double(double, string_view part, error_code& ec) { return onNumber(part, ec); }

  bool on_bool(bool b, error_code&) {
    place(Value(b));
    return true;
  }
  bool on_null(error_code&) {
    place(Value(nullptr));
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Value take() { return std::move(result_); }

 private:
  struct Frame {
    bool isObject;
    std::vector<std::pair<std::string, Value>> members;
    Array elements;
    std::string key;
  };

  bool onNumber(string_view part, error_code& ec) {
    number_.append(part.data(), part.size());
    const std::optional<double> value = toDouble(number_);
    number_.clear();
    if (!value) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    place(Value(*value));
    return true;
  }

  void place(Value&& value) {
    if (frames_.empty()) {
      result_ = std::move(value);
    } else if (frames_.back().isObject) {
      frames_.back().members.emplace_back(std::move(frames_.back().key), std::move(value));
    } else {
      frames_.back().elements.push_back(std::move(value));
    }
  }

  std::vector<Frame> frames_;
  std::string text_;
  std::string number_;
  Value result_;
};

// The tokens of one document, kept only for the members of its top-level
// object. Nesting is followed by depth alone.
class MemberReader : public HandlerBase {
 public:

  // Views are handed out only of `own`, the caller's text, when the parser
  // reads that very text.
  MemberReader(const MemberSink& sink, std::string_view own) : sink_(sink), own_(own) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_++ == 0) isObject_ = true;
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) { return closed(ec); }
  bool on_array_begin(error_code& ec) {
    if (depth_++ == 0) return refuse(ec);
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) { return closed(ec); }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    text_.append(part.data(), part.size());
    key_ = unicode::toValidUtf8(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code& ec) {
    if (depth_ != 1) return depth_ > 1 || refuse(ec);
    Member member;
    member.kind = Member::Kind::string;
    const std::string_view whole(part.data(), part.size());
    const bool inOwn = !own_.empty() && whole.data() >= own_.data() &&
                       whole.data() + whole.size() <= own_.data() + own_.size();
    if (text_.empty() && inOwn && unicode::validUtf8(whole)) {
      member.inText = true;
      member.view = whole;
      return deliver(member, ec);
    }
    if (text_.empty()) {
      member.text.assign(part.data(), part.size());
    } else {
      text_.append(part.data(), part.size());
      member.text = std::move(text_);
      text_ = std::string();
    }
    if (!unicode::validUtf8(member.text)) member.text = unicode::toValidUtf8(member.text);
    return deliver(member, ec);
  }

  bool on_number_part(string_view part, error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view part, error_code& ec) { return onNumber(part, ec); }
  bool on_uint64(std::uint64_t, string_view part, error_code& ec) { return onNumber(part, ec); }
  bool on_double(double, string_view part, error_code& ec) { return onNumber(part, ec); }

  bool on_bool(bool b, error_code& ec) {
    if (depth_ != 1) return depth_ > 1 || refuse(ec);
    Member member;
    member.kind = Member::Kind::boolean;
    member.boolean = b;
    return deliver(member, ec);
  }
  bool on_null(error_code& ec) {
    if (depth_ != 1) return true;  // a top-level null is a document too
    Member member;
    return deliver(member, ec);
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool isObject() const { return isObject_; }

 private:
  bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  bool deliver(Member& member, error_code& ec) {
    if (!sink_(key_, member)) return refuse(ec);
    return true;
  }

  bool closed(error_code& ec) {
    if (--depth_ != 1) return true;
    Member member;
    member.kind = Member::Kind::container;
    return deliver(member, ec);
  }

  bool onNumber(string_view part, error_code& ec) {
    number_.append(part.data(), part.size());
    const std::optional<double> value = toDouble(number_);
    number_.clear();
    if (!value) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    if (depth_ != 1) return depth_ > 1 || refuse(ec);
    Member member;
    member.kind = Member::Kind::number;
    member.number = *value;
    return deliver(member, ec);
  }

  const MemberSink& sink_;
  std::string_view own_;
  std::size_t depth_ = 0;
  bool isObject_ = false;
  std::string key_;
  std::string text_;
  std::string number_;
};

// Value of the escape \uXXXX at text[i], or -1 when there is none.
long escapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int digit = hexDigitValue(text[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Boost refuses an escaped surrogate without its partner; the classic rule
// reads it as U+FFFD. So such escapes are rewritten to \ufffd (same length)
// before tokenizing. Returns nothing when the text has none.
//
// Only escapes are looked at, found by a fast search for the backslash: in a
// valid document every backslash begins an escape inside a string, and a
// document with one anywhere else is refused whatever this changes.
std::optional<std::string> replaceUnpairedSurrogates(std::string_view text) {
  std::optional<std::string> repaired;
  std::size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos) {
    const long unit = escapeAt(text, i);
    if (unit < 0) {  // another escape; a broken one is Boost's to refuse
      i += 2;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const long next = escapeAt(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (high || low) {
      if (!repaired) repaired.emplace(text);
      repaired->replace(i, 6, "\\ufffd");
    }
    i += 6;
  }
  return repaired;
}

bool onlyWhiteSpace(std::string_view rest) {
  for (const char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<Value> parseGeneric(std::string_view text) {
  try {
    const std::optional<std::string> repaired = replaceUnpairedSurrogates(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;

    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = maxDepth;
    boost::json::basic_parser<Builder> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (ec || !parser.done() || !onlyWhiteSpace(input.substr(used))) return fail(invalidDocument);
    return parser.handler().take();
  } catch (...) {  // out of memory
    return fail(invalidDocument);
  }
}

Result<bool> readMembers(std::string_view text, const MemberSink& onMember) {
  try {
    const std::optional<std::string> repaired = replaceUnpairedSurrogates(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;

    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = maxDepth;
    boost::json::basic_parser<MemberReader> parser(options, onMember, repaired ? std::string_view() : text);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (ec || !parser.done() || !onlyWhiteSpace(input.substr(used))) return fail(invalidDocument);
    return parser.handler().isObject();
  } catch (...) {  // out of memory
    return fail(invalidDocument);
  }
}

const Value* field(const Object& object, std::string_view name) {
  if (const auto exact = object.find(name); exact != object.end()) return &exact->value();
  const Value* match = nullptr;
  for (const auto& member : object) {
    if (unicode::equalFold(member.key(), name)) match = &member.value();
  }
  return match;
}

}  // namespace quorvel::json
