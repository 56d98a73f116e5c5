#include "profile/security_standin.hpp"

#include <vector>

#include "core/bytes.hpp"
#include "platform/files.hpp"

namespace quorvel::profile {
namespace {

constexpr const char* kStoreTemporaryPrefix = ".standin-";
constexpr std::uint64_t kStoreLimit = 1 << 20;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  while (end > 1 && isSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

std::size_t depthBelow(const std::string& ancestor, const std::string& path) {
  std::size_t depth = 0;
  for (std::string at = path; at.size() > ancestor.size(); at = parentOf(at)) ++depth;
  return depth;
}

bool hasFlag(const std::string& flags, const char* flag) {
  for (std::size_t at = 0; at + 1 < flags.size(); at += 2) {
    if (flags.compare(at, 2, flag) == 0) return true;
  }
  return false;
}

// The entries that an entry `depth` levels below a folder inherits from the
// folder's DACL text, as Windows writes them: files get "ID" alone, folders
// keep the flags that pass inheritance on.
std::string inheritedDacl(const std::string& dacl, std::size_t depth, bool folder) {
  std::string out = "AI";
  std::size_t at = 0;
  while ((at = dacl.find('(', at)) != std::string::npos) {
    std::size_t end = dacl.find(')', at);
    if (end == std::string::npos) break;
    std::string entry = dacl.substr(at + 1, end - at - 1);
    at = end + 1;
    std::size_t first = entry.find(';'), second = entry.find(';', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string flags = entry.substr(first + 1, second - first - 1);
    bool objects = hasFlag(flags, "OI"), containers = hasFlag(flags, "CI");
    std::string inherited;
    if (folder && containers) inherited = objects ? "OICIID" : "CIID";
    else if (folder && objects && depth == 1) inherited = "OIIOID";
    else if (!folder && objects && (depth == 1 || containers)) inherited = "ID";
    else continue;
    out += "(" + entry.substr(0, first + 1) + inherited + entry.substr(second) + ")";
  }
  return out;
}

}  // namespace

StandInSecurity::StandInSecurity(std::string userSid, std::string storeFile)
    : user_(std::move(userSid)), storeFile_(std::move(storeFile)) {
  if (storeFile_.empty()) return;
  platform::ReadFile stored = platform::readFile(storeFile_, kStoreLimit);
  if (stored.status != platform::ReadStatus::ok) return;
  // One line per folder: its path, a tab, its DACL text.
  std::size_t at = 0;
  while (at < stored.bytes.size()) {
    std::size_t end = stored.bytes.find('\n', at);
    if (end == std::string::npos) end = stored.bytes.size();
    std::string line = stored.bytes.substr(at, end - at);
    at = end + 1;
    std::size_t tab = line.find('\t');
    if (tab != std::string::npos) placed_[line.substr(0, tab)] = Placed{user_, Placed::Dacl::text, line.substr(tab + 1)};
  }
}

void StandInSecurity::place(const std::string& path, Placed placed) { placed_[path] = std::move(placed); }

void StandInSecurity::setAttributes(const std::string& path, std::uint32_t bits) { attributes_[path] = bits; }

void StandInSecurity::failReads(const std::string& path) { failing_[path] = true; }

std::optional<std::string> StandInSecurity::userSid() {
  if (user_.empty()) return std::nullopt;
  return user_;
}

std::optional<std::uint32_t> StandInSecurity::attributes(const std::string& path) {
  if (failing_.count(path)) return std::nullopt;
  if (auto it = attributes_.find(path); it != attributes_.end()) return it->second;
  platform::Entry entry = platform::lookup(path);
  if (entry.found != platform::Found::yes) return std::nullopt;
  switch (entry.type) {
    case platform::EntryType::symlink: return kAttributeReparsePoint;
    case platform::EntryType::directory: return kAttributeDirectory;
    case platform::EntryType::regular: return kAttributeArchive;
    case platform::EntryType::other: return kAttributeDevice;
  }
  return std::nullopt;
}

StandInSecurity::Placed StandInSecurity::effective(const std::string& path) const {
  if (auto it = placed_.find(path); it != placed_.end()) return it->second;
  bool folder = platform::lookup(path).type == platform::EntryType::directory;
  for (std::string above = parentOf(path); !above.empty() && above != path; above = parentOf(above)) {
    auto it = placed_.find(above);
    if (it == placed_.end()) continue;
    if (it->second.dacl != Placed::Dacl::text) break;
    return Placed{user_, Placed::Dacl::text, inheritedDacl(it->second.daclText, depthBelow(above, path), folder)};
  }
  return Placed{user_, Placed::Dacl::text, "(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user_ + ")(A;OICI;0x1200a9;;;WD)"};
}

std::optional<Descriptor> StandInSecurity::descriptor(const std::string& path, bool withDacl) {
  if (failing_.count(path) || platform::lookup(path).found != platform::Found::yes) return std::nullopt;
  Placed placed = effective(path);
  Descriptor result;
  result.owner = placed.owner;
  if (!withDacl) return result;
  result.daclPresent = placed.dacl != Placed::Dacl::absent;
  result.daclNull = placed.dacl == Placed::Dacl::null;
  if (placed.owner) result.sddl = "O:" + *placed.owner;
  if (placed.dacl == Placed::Dacl::text) result.sddl += "D:" + placed.daclText;
  if (placed.dacl == Placed::Dacl::null) result.sddl += "D:NO_ACCESS_CONTROL";
  return result;
}

bool StandInSecurity::setProtectedDacl(const std::string& path, const std::string& sddl) {
  if (failing_.count(path) || platform::lookup(path).found != platform::Found::yes) return false;
  if (sddl.rfind("D:P", 0) != 0 || sddl.find('(') == std::string::npos) return false;
  Placed placed = effective(path);
  placed.dacl = Placed::Dacl::text;
  placed.daclText = sddl.substr(2);
  placed_[path] = std::move(placed);
  ++writes_;
  save();
  return true;
}

void StandInSecurity::save() const {
  if (storeFile_.empty()) return;
  std::string text;
  for (const auto& [path, placed] : placed_) {
    if (placed.dacl == Placed::Dacl::text) text += path + "\t" + placed.daclText + "\n";
  }
  std::string folder = parentOf(storeFile_);
  platform::replaceFile(folder, kStoreTemporaryPrefix, storeFile_, asBytes(text), true);
}

}  // namespace quorvel::profile
