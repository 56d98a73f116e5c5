#pragma once
// The SSH wire types (RFC 4251 section 5) over one bounded buffer. The reader
// never reads past its view and never allocates: strings come back as views
// into the packet, and every length is checked against what is left before it
// is used. A failed get makes the reader fail for good, so a parser checks
// ok() once at its end.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace quorvel::ssh {

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::uint8_t byte();
  bool boolean();
  std::uint32_t uint32();
  ByteView string();
  std::string_view text() { return asText(string()); }
  std::string_view nameList() { return text(); }
  // A non-negative mpint's magnitude without the leading zero byte; a
  // negative one fails the reader.
  ByteView mpint();
  ByteView fixed(std::size_t size);
  ByteView rest();

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && position_ == data_.size(); }
  std::size_t left() const { return ok_ ? data_.size() - position_ : 0; }
  std::size_t position() const { return position_; }

 private:
  bool need(std::size_t size);

  ByteView data_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// Builds a message into a growing byte vector.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  Writer& byte(std::uint8_t value);
  Writer& boolean(bool value) { return byte(value ? 1 : 0); }
  Writer& uint32(std::uint32_t value);
  Writer& string(ByteView value);
  Writer& string(std::string_view value) { return string(asBytes(value)); }
  Writer& mpint(ByteView bigEndianMagnitude);
  Writer& raw(ByteView value);

 private:
  Bytes& out_;
};

void putUint32(std::uint8_t* at, std::uint32_t value);
std::uint32_t getUint32(const std::uint8_t* at);

// True when the comma-separated list holds the name exactly.
bool nameListHas(std::string_view list, std::string_view name);

}  // namespace quorvel::ssh
