#pragma once
// The direct address book as it lives in "contacts.json" in the direct
// folder: one compact JSON array of {"id","label","ip"} sorted by "id".
#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorvel {

struct directContact {
  std::string ID;     // "id": the contact's device ID
  std::string Label;  // "label": the user's name for it
  std::string IP;     // "ip": canonical numeric address
  bool operator==(const directContact&) const = default;
};

inline constexpr std::size_t kDirectMaxContacts = 64;
inline constexpr std::size_t kDirectLabelLimit = 80;
inline constexpr std::size_t kDirectContactsFileLimit = 131'072;

// The file's bytes; a map is already sorted by device ID in byte order.
std::string directContactsEncode(const std::map<std::string, directContact>& contacts);

// The entries of the file in file order, read with the lenient rules
// (unknown keys ignored, keys matched regardless of letter case); null is
// an empty list. The entries are not checked here.
Result<std::vector<directContact>> directContactsDecode(std::string_view bytes);

}  // namespace quorvel
