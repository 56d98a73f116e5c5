#pragma once
// The identification lines at the start of a connection (RFC 4253 4.2).
#include <cstddef>
#include <string_view>

#include "core/bytes.hpp"

namespace quorvel::ssh {

// Names the engine, not the product release that carries it.
constexpr std::string_view kOurVersion = "SSH-2.0-QuorvelSSH_1.0";
constexpr std::size_t kMaxVersionLine = 255;       // with CR LF
constexpr std::size_t kMaxOtherLine = 1024;        // lines a server may send before its version
constexpr std::size_t kMaxOtherLines = 64;

struct VersionScan {
  enum Status { needMore, otherLine, version, invalid };
  Status status;
  std::size_t consumed = 0;  // bytes of the line with its end
  std::string_view text;     // version: the line without CR LF

  VersionScan(Status s, std::size_t length = 0, std::string_view line = {}) : status(s), consumed(length), text(line) {}
};

// Looks at the line at the front of data. Other lines than the version line
// count as invalid unless allowed (only a server may send them).
VersionScan scanVersionLine(ByteView data, bool allowOtherLines);

}  // namespace quorvel::ssh
