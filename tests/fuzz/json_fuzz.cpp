// libFuzzer target for the JSON reader and writer. The input is one document.
//
// Properties beyond "no crash":
// - what the reader takes, the writer writes so that it reads back equal, and
//   writing that again gives the same bytes;
// - the member reader (for large documents) agrees with the tree reader: the
//   same documents accepted, the same top-level members with the same values;
// - field() only ever finds a member whose key matches the name.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;
using namespace quorvel::fuzz;

namespace {

struct SeenMember {
  json::Member::Kind kind;
  bool boolean;
  double number;
  std::string text;
};

void checkWriter(const json::Value& value) {
  const std::string written = json::write(value);
  trapUnless(unicode::validUtf8(written));
  auto again = json::parseGeneric(written);
  trapUnless(again.has_value());
  trapUnless(*again == value);
  trapUnless(json::write(*again) == written);

  json::Writer writer;
  writer.beginArray();
  writer.raw(value);
  writer.endArray();
  trapUnless(writer.take() == "[" + written + "]");
}

// The members as readMembers hands them out, the last of each key kept.
void checkMembers(std::string_view text, const Result<json::Value>& tree) {
  std::map<std::string, SeenMember> members;
  auto read = json::readMembers(text, [&](std::string_view key, json::Member& member) {
    trapUnless(unicode::validUtf8(key));
    if (member.inText)
      trapUnless(member.view.data() >= text.data() && member.view.data() + member.view.size() <= text.data() + text.size());
    SeenMember seen{member.kind, member.boolean, member.number, {}};
    if (member.kind == json::Member::Kind::string) {
      seen.text = member.take();
      trapUnless(unicode::validUtf8(seen.text));
    }
    members.insert_or_assign(std::string(key), std::move(seen));
    return true;
  });

  if (!tree) {
    trapUnless(!read);
    return;
  }
  if (tree->is_null()) {
    trapUnless(read && !*read);
    return;
  }
  if (!tree->is_object()) {
    trapUnless(!read);
    return;
  }
  trapUnless(read && *read);
  const json::Object& object = tree->as_object();
  trapUnless(object.size() == members.size());
  for (const auto& [key, seen] : members) {
    auto found = object.find(key);
    trapUnless(found != object.end());
    const json::Value& value = found->value();
    switch (seen.kind) {
      case json::Member::Kind::null: trapUnless(value.is_null()); break;
      case json::Member::Kind::boolean: trapUnless(value.is_bool() && value.as_bool() == seen.boolean); break;
      case json::Member::Kind::number: trapUnless(value.is_double() && value.as_double() == seen.number); break;
      case json::Member::Kind::string: trapUnless(value.is_string() && value.as_string() == seen.text); break;
      case json::Member::Kind::container: trapUnless(value.is_object() || value.is_array()); break;
    }
  }
}

void checkFields(const json::Value& value) {
  if (!value.is_object()) return;
  const json::Object& object = value.as_object();
  for (std::string_view name : {"id", "kind", "text", "action", "duration_ms", "ok"}) {
    const json::Value* found = json::field(object, name);
    if (!found) {
      for (const auto& member : object) trapUnless(!unicode::equalFold(member.key(), name));
      continue;
    }
    bool matched = false;
    for (const auto& member : object)
      if (&member.value() == found) matched = unicode::equalFold(member.key(), name);
    trapUnless(matched);
  }
  for (const auto& member : object) {
    trapUnless(unicode::validUtf8(member.key()));
    if (member.value().is_string()) {
      std::string_view text = member.value().as_string();
      trapUnless(unicode::validUtf8(text));
      if (json::plainString(text)) trapUnless(json::write(json::Value(text)) == "\"" + std::string(text) + "\"");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parseGeneric(text);
  checkMembers(text, tree);
  if (!tree) return 0;
  checkWriter(*tree);
  checkFields(*tree);
  return 0;
}
