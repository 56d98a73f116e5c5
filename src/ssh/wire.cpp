/*
 * Decodes and builds the big-endian SSH fields. Reader's getters all rest on ok_ and position_,
 * with string() and mpint() stacked on uint32() and fixed(), while Writer appends to the caller's
 * vector and returns itself for chaining.
 */
#include "ssh/wire.hpp"

namespace quorvel::ssh {

bool Reader::need(std::size_t size) {
  // Subtracting cannot wrap, since position_ never passes the end, whereas position_ + size could
  // overflow for a huge size.
  if (!ok_ || data_.size() - position_ < size) {
    ok_ = false;
    return false;
  }
  return true;
}

std::uint8_t Reader::byte() {
  if (!need(1)) return 0;
  return data_[position_++];
}

bool Reader::boolean() { return byte() != 0; }

std::uint32_t Reader::uint32() {
  if (!need(4)) return 0;
  std::uint32_t value = getUint32(data_.data() + position_);
  position_ += 4;
  return value;
}

ByteView Reader::string() {
  std::uint32_t length = uint32();
  // After a failed length read this asks for 0 bytes, but ok_ is already false, so need() still
  // refuses.
  return fixed(length);
}

ByteView Reader::mpint() {
  ByteView value = string();
  if (!ok_) return {};
  // A set top bit marks a negative number; 128 must arrive as 00 80 and comes back as 80.
  if (!value.empty() && (value[0] & 0x80)) {
    ok_ = false;
    return {};
  }
  while (!value.empty() && value[0] == 0) value = value.subspan(1);
  return value;
}

ByteView Reader::fixed(std::size_t size) {
  if (!need(size)) return {};
  ByteView value = data_.subspan(position_, size);
  position_ += size;
  return value;
}

ByteView Reader::rest() {
  if (!ok_) return {};
  ByteView value = data_.subspan(position_);
  position_ = data_.size();
  return value;
}

Writer& Writer::byte(std::uint8_t value) {
  out_.push_back(value);
  return *this;
}

Writer& Writer::uint32(std::uint32_t value) {
  std::uint8_t bytes[4];
  putUint32(bytes, value);
  out_.insert(out_.end(), bytes, bytes + 4);
  return *this;
}

Writer& Writer::string(ByteView value) {
  uint32(static_cast<std::uint32_t>(value.size()));
  return raw(value);
}

Writer& Writer::mpint(ByteView magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  // Without the pad byte 80 would read back as negative, so it goes out as length 2 and 00 80;
  // zero goes out as length 0.
  bool pad = !magnitude.empty() && (magnitude[0] & 0x80);
  uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  return raw(magnitude);
}

Writer& Writer::raw(ByteView value) {
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

void putUint32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t getUint32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

bool nameListHas(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    // On the last name comma is npos, and substr then takes all that is left.
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace quorvel::ssh
