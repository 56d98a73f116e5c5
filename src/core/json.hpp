#pragma once
// JSON as every part of the program reads and writes it.
//
// Reading follows the classic lenient rules: white space around the value,
// nothing else after it; the later of two equal keys wins; every invalid
// UTF-8 byte inside a string or key becomes one U+FFFD, and so does an
// unpaired \uD800-\uDFFF escape; every number becomes a double. Boost.JSON
// does the tokenizing.
//
// Writing is our own, because its bytes are a wire contract (a message hash
// is taken over them): compact, object keys in byte order, strings escaped
// as Go's encoding/json escapes them with HTML escaping, numbers in the
// shortest form that reads back exactly.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorvel::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// Deeper documents are refused. Boost's tokenizer recurses once per level, and
// request tasks may run on threads with 1 MB stacks (Windows); a thousand
// levels stay far below that, and no document of ours nests more than a few.
inline constexpr std::size_t maxDepth = 1000;

// Parses one document. The fault's text is generic; callers that show it to
// the user put their own sentence in its place.
Result<Value> parseGeneric(std::string_view text);

// One member value of a top-level object as readMembers hands it out.
struct Member {
  enum class Kind { null, boolean, number, string, container };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  // A string that stands unchanged in the text given to readMembers (no
  // escapes, valid UTF-8) is handed out as a view of that text, which lives
  // as long as the caller keeps it; any other string is in `text`, which the
  // caller may move away.
  bool inText = false;
  std::string_view view;
  std::string text;
  std::string take() { return inText ? std::string(view) : std::move(text); }
};

// Reads one document by the rules of parseGeneric, but hands every member
// of its top-level object to onMember in document order instead of building
// a value: a clip document holds one string of megabytes, which is then
// made once and moved, not copied into a tree and out again. A member whose
// value is an object or array arrives as Kind::container with its content
// dropped. The result is true for an object, false for a top-level null; a
// fault for any other document, malformed text, or when onMember returns
// false.
using MemberSink = std::function<bool(std::string_view key, Member& value)>;
Result<bool> readMembers(std::string_view text, const MemberSink& onMember);

// The member of a decoded record that feeds the field `name`: the member
// whose key equals name exactly if there is one; otherwise, among the members
// whose key equals name under simple case folding (so "ID" and "Id" feed
// "id", "\u212Aind" feeds "kind"), the one that came last in the document.
// Null when no member matches.
const Value* field(const Object& object, std::string_view name);

// The compact form of a value, without a trailing line feed (a document sent
// on a stream gets one appended by its caller). Keys are sorted by their
// bytes. A non-finite number, which parsing never yields, is written as null.
std::string write(const Value& value);

// True when write() puts text between its quotes unchanged: printable
// ASCII without " \\ < > &. Base64 is always such a text.
bool plainString(std::string_view text);

// Writes a record field by field, in the caller's order, with the same
// escapes and number forms as write():
//   Writer w;
//   w.beginObject();
//   w.key("id");   w.string(id);
//   w.key("created"); w.integer(created);
//   w.endObject();
//   std::string bytes = w.take();
// The caller keeps begin/end calls balanced and gives a key before every
// value inside an object.
class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(double value);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  // A generic value, written as write() writes it.
  void raw(const Value& value);
  // The bytes written so far; the writer is empty afterwards.
  std::string take();

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> empty_;  // per open object or array: nothing in it yet
  bool afterKey_ = false;
};

}  // namespace quorvel::json
