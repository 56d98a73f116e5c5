#pragma once
// Reading record fields of a parsed document (the contacts and record
// files): an absent member or null leaves the field as it is, a value of
// another type is refused. The whole-number rule serves the strict reader of
// the channel documents too.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvel::fields {

// A whole number within the range of a signed 64-bit integer.
inline bool wholeNumber(double number, std::int64_t& out) {
  if (std::trunc(number) != number || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
    return false;
  out = static_cast<std::int64_t>(number);
  return true;
}

inline bool text(const json::Object& object, std::string_view name, std::string& out) {
  const json::Value* value = json::field(object, name);
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = std::string(value->get_string());
  return true;
}

inline bool boolean(const json::Object& object, std::string_view name, bool& out) {
  const json::Value* value = json::field(object, name);
  if (!value || value->is_null()) return true;
  if (!value->is_bool()) return false;
  out = value->get_bool();
  return true;
}

inline bool integer(const json::Object& object, std::string_view name, std::int64_t& out) {
  const json::Value* value = json::field(object, name);
  if (!value || value->is_null()) return true;
  return value->is_double() && wholeNumber(value->get_double(), out);
}

}  // namespace quorvel::fields
