#pragma once
// The per-contact message store under "threads/<device ID>/" in the direct
// folder, and the private-file operations of the whole direct route.
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "direct/wire.hpp"

namespace quorvel {

// Names in the direct folder: the contacts file, the folder of the threads,
// and the clip of a record folder.
inline constexpr const char* kContactsName = "contacts.json";
inline constexpr const char* kThreadsName = "threads";
inline constexpr const char* kMediaName = "media";

// The content of a record folder's "message.json".
struct directRecord {
  std::int64_t Sequence = 0;  // "sequence", left out when 0
  directWire Message;         // "message", its "data" always empty
  bool Mine = false;          // "mine": sent by this device ("o_" folder)
  bool Delivered = false;     // "delivered"
  std::string Hash;           // "hash": directHash of the full message
};

inline constexpr std::size_t kDirectMaxRecords = 256;
inline constexpr std::uint64_t kDirectMaxThreadClipBytes = 42ull * 1'048'576;
inline constexpr std::size_t kDirectRecordFileLimit = 131'072;

std::string directRecordEncode(const directRecord& record);
Result<directRecord> directRecordDecode(std::string_view bytes);

// Reads and checks the record of one record folder.
Result<directRecord> directRecordAt(const std::string& recordFolder);

// Replaces the file at target whole or not at all: a temporary file in the
// same folder, flushed, then one rename.
Result<> directAtomic(const std::string& target, std::string_view bytes);

// A regular file (no link) of at most limit bytes, never cut short.
Result<std::string> directRead(const std::string& path, std::uint64_t limit);

// Asks the system to flush a folder; only a folder that cannot be opened fails.
Result<> directSync(const std::string& path);

// Removes what a process that died while writing left in folder: ".pending-"
// record folders and ".direct-" files. Only for holders of the lock that
// guards the folder's writers (or before any task runs).
void removeLeftovers(const std::string& folder);

// Reads the clip duration of a "direct_send" request: absent or null is 0;
// else a whole number from 0 to 42000. The flag tells whether the value was
// acceptable.
std::pair<std::int64_t, bool> directInteger(const json::Value* value);

}  // namespace quorvel
