// Platform-free half of the Windows profile guard. Access lists are judged
// in their SDDL text form, so that inherited entries, deny entries and
// object entries are all seen the same way, whatever produced them.
#include "profile/guard.hpp"

#include <algorithm>
#include <regex>

#include "platform/files.hpp"
#include "profile/protect.hpp"
#include "profile/walk.hpp"

namespace quorvel::profile {
namespace {

constexpr std::size_t kEntryFields = 6;

Result<> refuse() { return fail(kProfileFault); }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume part: "C:" or "\\server\share"; 0 when there is none.
std::size_t volumeLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::size_t at = 2;
    for (int part = 0; part < 2; ++part) {
      while (at < path.size() && !isSeparator(path[at])) ++at;
      if (part == 0 && at < path.size()) ++at;
    }
    return at;
  }
  return 0;
}

// Absolute: a drive with a root separator, or a UNC path.
bool isAbsolute(const std::string& path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && isSeparator(path[2]);
}

// The two patterns of the access-list test, prepared once per check.
struct DaclPatterns {
  std::regex entry{R"(\([^()]*\))"};
  std::regex flags{"^(?:P|AI|AR)*$"};
};

bool trusted(const std::vector<std::string>& trustees, const std::string& sid) {
  return std::find(trustees.begin(), trustees.end(), sid) != trustees.end();
}

std::vector<std::string> splitFields(const std::string& entry) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = entry.find(';', start);
    fields.push_back(entry.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

bool entryAllowed(const std::string& entry, const std::vector<std::string>& trustees) {
  std::vector<std::string> fields = splitFields(entry.substr(1, entry.size() - 2));
  return fields.size() == kEntryFields && (fields[0] == "A" || fields[0] == "D") && fields[3].empty() &&
         fields[4].empty() && trusted(trustees, fields[5]);
}

bool daclAllowed(const std::string& sddl, const std::vector<std::string>& trustees,
                 const DaclPatterns& patterns) {
  std::size_t start = sddl.find("D:");
  if (start == std::string::npos) return false;
  start += 2;
  std::size_t end = sddl.find("S:", start);
  std::string dacl = sddl.substr(start, end == std::string::npos ? std::string::npos : end - start);

  std::string rest;
  std::size_t entries = 0;
  auto last = dacl.cbegin();
  for (std::sregex_iterator match(dacl.begin(), dacl.end(), patterns.entry), done; match != done; ++match) {
    ++entries;
    rest.append(last, (*match)[0].first);
    last = (*match)[0].second;
    if (!entryAllowed(match->str(), trustees)) return false;
  }
  rest.append(last, dacl.cend());
  return entries > 0 && std::regex_match(rest, patterns.flags);
}

bool ownerAllowed(const Descriptor& descriptor, const std::vector<std::string>& trustees) {
  return descriptor.owner && trusted(trustees, *descriptor.owner);
}

struct Check {
  SecurityLayer& layer;
  const std::vector<std::string>& trustees;
  const DaclPatterns& patterns;

  bool noReparsePoint(const std::string& path) const {
    auto bits = layer.attributes(path);
    return bits && (*bits & kAttributeReparsePoint) == 0;
  }

  Visit operator()(const std::string& path, platform::EntryType) const {
    if (!noReparsePoint(path)) return Visit::refused;
    auto descriptor = layer.descriptor(path, true);
    if (!descriptor || !ownerAllowed(*descriptor, trustees)) return Visit::refused;
    if (!descriptor->daclPresent || descriptor->daclNull) return Visit::refused;
    return daclAllowed(descriptor->sddl, trustees, patterns) ? Visit::passed : Visit::refused;
  }
};

}  // namespace

bool windowsNameAllowed(const std::string& path) {
  if (!isAbsolute(path) || path.find('\0') != std::string::npos) return false;
  return endsInProfileName(path, volumeLength(path), isSeparator);
}

std::vector<std::string> allowedTrustees(const std::string& userSid) {
  return {"SY", "BA", "S-1-5-18", "S-1-5-32-544", userSid};
}

std::string protectiveSddl(const std::string& userSid) {
  return "D:P(A;OICI;FA;;;" + userSid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

bool daclTextAllowed(const std::string& sddl, const std::vector<std::string>& trustees) {
  DaclPatterns patterns;
  return daclAllowed(sddl, trustees, patterns);
}

Result<> guardProfile(SecurityLayer& layer, const std::string& path) {
  if (path.find('\0') != std::string::npos) return refuse();
  platform::Entry self = platform::lookup(path);
  if (self.found != platform::Found::yes || self.type != platform::EntryType::directory) return refuse();

  auto user = layer.userSid();
  if (!user || user->empty()) return refuse();
  const std::vector<std::string> trustees = allowedTrustees(*user);

  auto bits = layer.attributes(path);
  if (!bits || (*bits & kAttributeReparsePoint) != 0) return refuse();
  auto descriptor = layer.descriptor(path, false);
  if (!descriptor || !ownerAllowed(*descriptor, trustees)) return refuse();

  const DaclPatterns patterns;
  auto entries = platform::listDirectory(path);
  if (!entries) return refuse();
  if (entries->empty() && !layer.setProtectedDacl(path, protectiveSddl(*user))) return refuse();

  if (!walkProfileTree(path, Check{layer, trustees, patterns})) return refuse();
  return {};
}

}  // namespace quorvel::profile
