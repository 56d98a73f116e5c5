#include "profile/walk.hpp"

#include <vector>

#include "core/unicode.hpp"
#include "profile/protect.hpp"

namespace quorvel::profile {
namespace {

struct Pending {
  std::string path;
  platform::EntryType type;
};

// The last element of path once repeated separators, "." and ".." are
// resolved as text, reading from start; empty for a root.
std::string lastCleanElement(const std::string& path, std::size_t start, bool (*separator)(char)) {
  std::vector<std::string> elements;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !separator(path[end])) ++end;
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

}  // namespace

bool endsInProfileName(const std::string& path, std::size_t start, bool (*separator)(char)) {
  std::string last = lastCleanElement(path, start, separator);
  std::size_t given = path.size();
  while (given > 0 && !separator(path[given - 1])) --given;
  return !last.empty() && path.compare(given, std::string::npos, last) == 0 &&
         unicode::equalFold(last, kProfileFolderName);
}

bool walkProfileTree(const std::string& root,
                     const std::function<Visit(const std::string& path, platform::EntryType listed)>& visit) {
  std::vector<Pending> pending{{root, platform::EntryType::directory}};
  unsigned long visits = 0;
  while (!pending.empty()) {
    Pending item = std::move(pending.back());
    pending.pop_back();
    if (++visits > kWalkLimit) return false;
    if (item.type != platform::EntryType::directory && item.type != platform::EntryType::regular) return false;
    Visit verdict = visit(item.path, item.type);
    if (verdict == Visit::refused || (verdict == Visit::gone && item.path == root)) return false;
    if (verdict == Visit::gone || item.type != platform::EntryType::directory) continue;
    auto entries = platform::listDirectory(item.path);
    if (!entries) {
      if (item.path != root && visit(item.path, item.type) == Visit::gone) continue;
      return false;
    }
    // Every pending entry is visited unless an earlier one refuses, so a
    // tree past the limit is refused before all of it is listed.
    if (visits + pending.size() + entries->size() > kWalkLimit) return false;
    for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry)
      pending.push_back(Pending{platform::joinPath(item.path, entry->name), entry->type});
  }
  return true;
}

}  // namespace quorvel::profile
