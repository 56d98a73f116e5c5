// The JSON writer. Its bytes must equal those of Go's encoding/json (with
// HTML escaping), since peers hash them.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace quorvel::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that stand for themselves in a string: printable ASCII other than
// the escaped five. A clip's base64 text is nothing else, and it is
// megabytes long, so the common case is one table look-up per byte.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}
constexpr std::array<bool, 256> plainByte = makePlainTable();

// The end of the run of plain bytes that starts at i: 64 bytes per step, as
// four 16-byte lanes of the compiler's vector types (SSE2 on x86-64, plain
// code elsewhere), since a clip's base64 text is megabytes long and one
// table look-up per byte cost as much as decoding it.
std::size_t plainRun(const unsigned char* bytes, std::size_t i, std::size_t n) {
  typedef unsigned char Lanes __attribute__((vector_size(16)));
  constexpr std::size_t kBlock = 64;
  for (; i + kBlock <= n; i += kBlock) {
    Lanes bad = {};
    for (std::size_t k = 0; k < kBlock; k += sizeof(Lanes)) {
      Lanes c;
      std::memcpy(&c, bytes + i + k, sizeof c);
      bad |= (Lanes)((c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\') | (c == '<') | (c == '>') | (c == '&'));
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &bad, sizeof halves);
    if (halves[0] | halves[1]) break;
  }
  while (i < n && plainByte[bytes[i]]) ++i;
  return i;
}

// Escapes ", \ and the control characters (\n, \r and \t by name, the rest,
// \b and \f included, as \u00xx), the HTML characters < > & and the line
// separators U+2028 and U+2029; writes each invalid UTF-8 byte as \ufffd.
// Everything else, the solidus and DEL included, stays as it is.
void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t clean = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(clean, i - clean)); };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    i = plainRun(bytes, i, n);
    if (i == n) break;
    const auto byte = bytes[i];
    if (byte < 0x80) {
      flush();
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hexDigits[byte >> 4];
          out += hexDigits[byte & 0xF];
      }
      clean = ++i;
      continue;
    }
    const unicode::Decoded d = unicode::decodeUtf8(text.substr(i));
    if (!d.valid) {
      flush();
      out += "\\ufffd";
      clean = ++i;
      continue;
    }
    if (d.codePoint == U'\u2028' || d.codePoint == U'\u2029') {
      flush();
      out += "\\u202";
      out += hexDigits[d.codePoint & 0xF];
      clean = i += d.length;
      continue;
    }
    i += d.length;
  }
  flush();
  out += '"';
}

// Go's form of a float64: the shortest digits that read back exactly, in
// plain decimal for magnitudes from 1e-6 up to (not including) 1e21, so
// integral values there have no fraction or exponent, and in exponent form
// otherwise ("1e+21", "1e-7", "5e-324").
void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));

  const double magnitude = std::fabs(value);
  constexpr double plainFrom = 1e-6;
  constexpr double plainBelow = 1e21;
  if (magnitude != 0 && (magnitude < plainFrom || magnitude >= plainBelow)) {
    // Go keeps at least two exponent digits but drops the zero of e-0X.
    const std::size_t n = scientific.size();
    if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' &&
        scientific[n - 2] == '0') {
      out.append(scientific.substr(0, n - 2));
      out += scientific[n - 1];
    } else {
      out.append(scientific);
    }
    return;
  }

  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponentText = scientific.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  const long point = exponent + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

void appendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: appendInteger(out, value.get_int64()); break;
    case boost::json::kind::uint64: appendInteger(out, value.get_uint64()); break;
    case boost::json::kind::double_: appendNumber(out, value.get_double()); break;
    case boost::json::kind::string: appendString(out, value.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const Object& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // std::string_view compares as unsigned bytes: byte order of UTF-8.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        appendString(out, member->key());
        out += ':';
        appendValue(out, member->value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

bool plainString(std::string_view text) {
  return plainRun(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size()) == text.size();
}

std::string write(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
  }
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  empty_.push_back(true);
}

void Writer::endObject() {
  out_ += '}';
  if (!empty_.empty()) empty_.pop_back();
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  empty_.push_back(true);
}

void Writer::endArray() {
  out_ += ']';
  if (!empty_.empty()) empty_.pop_back();
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
}

void Writer::number(double value) {
  beforeValue();
  appendNumber(out_, value);
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  appendInteger(out_, value);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(const Value& value) {
  beforeValue();
  appendValue(out_, value);
}

std::string Writer::take() {
  std::string bytes = std::move(out_);
  out_.clear();
  empty_.clear();
  afterKey_ = false;
  return bytes;
}

}  // namespace quorvel::json
