// Windows form of the profile guard. Owners and access lists live in security
// descriptors; the name test and the link test come first, so the descriptor
// checks only ever see a folder of the right name that is no reparse point.
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "platform/files.hpp"
#include "profile/protect.hpp"

namespace quorvel::profile {
namespace {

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

// The last element once repeated separators, "." and ".." are resolved as
// text; empty for a root.
std::string lastCleanElement(const std::string& path) {
  std::vector<std::string> elements;
  std::size_t start = volumeLength(path);
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string element = path.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(std::move(element));
    }
    start = end + 1;
  }
  return elements.empty() ? std::string() : elements.back();
}

// The path must also end in the folder's name itself: after a trailing
// separator or "." the system resolves a reparse point in the last element,
// and the lookups below would no longer see it.
bool nameAllowed(const std::string& path) {
  if (!isAbsolute(path) || path.find('\0') != std::string::npos) return false;
  std::string last = lastCleanElement(path);
  std::size_t separator = path.find_last_of("\\/");
  std::string given = separator == std::string::npos ? path : path.substr(separator + 1);
  return !last.empty() && given == last && unicode::equalFold(last, kProfileFolderName);
}

// Owner, access lists and the protective list of an empty folder are read
// and written through the security descriptors of the folder and of every
// entry below it. Until that is done here, no folder can be shown to be
// private, and refusing is the only safe answer.
bool securityDescriptorsPrivate(const std::string&) { return false; }

}  // namespace

Result<> protectProfile(const std::string& path) {
  if (!nameAllowed(path)) return refuse();
  // A reparse point (link, junction, mount point) is reported as a link.
  platform::Entry self = platform::lookup(path);
  if (self.found != platform::Found::yes || self.type != platform::EntryType::directory) return refuse();
  if (!securityDescriptorsPrivate(path)) return refuse();
  return {};
}

}  // namespace quorvel::profile
