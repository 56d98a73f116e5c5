#pragma once
// Base64 of RFC 4648: the standard alphabet with padding (clips, host keys)
// and the URL-safe alphabet without padding (device IDs). Decoding is strict:
// only the canonical text of some bytes is accepted, so every byte string has
// exactly one text form. Unlike Go's strict decoders, CR and LF are refused
// too, since no text that we read may carry line breaks.
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace quorvel::base64 {

std::string encodeStd(std::string_view bytes);
std::string encodeStd(ByteView bytes);
std::string encodeUrl(std::string_view bytes);
std::string encodeUrl(ByteView bytes);

// The decoded bytes, or a fault for a wrong character, wrong or missing
// padding (standard) or any padding (URL-safe), a length that no encoding
// has, or non-zero spare bits in the last character.
Result<std::string> decodeStd(std::string_view text);
Result<std::string> decodeUrl(std::string_view text);
// decodeStd into out, which keeps its room where the bytes fit in it.
Result<> decodeStdInto(std::string_view text, std::string& out);

}  // namespace quorvel::base64
