#pragma once
// What the platform halves of the file layer give its shared part.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::platform {

// Random hex text for temporary names, from the system's own source so that
// the file layer needs nothing of the crypto module.
bool randomSuffix(std::string& out);

// The folder of a FolderAnchor, held open by the platform's descriptor or
// handle until the last call that started from it is done.
struct AnchorRoot {
  std::string path;  // as given, without a final separator
  std::intptr_t handle = -1;
  AnchorRoot() = default;
  AnchorRoot(const AnchorRoot&) = delete;
  AnchorRoot& operator=(const AnchorRoot&) = delete;
  ~AnchorRoot();
};

// Opens the folder at path as an anchor's root (not following a link); null
// when that fails.
std::shared_ptr<AnchorRoot> openAnchorRoot(const std::string& path);

// The anchor that holds path, with the part of path below its folder in rest
// (empty for the folder itself); null when no anchor holds path.
std::shared_ptr<const AnchorRoot> anchorOf(const std::string& path, std::string& rest);

// The elements of a path below an anchor's folder, empty ones and "." left
// out; false for an element "..", which would climb out of the folder.
bool splitBelow(const std::string& rest, std::vector<std::string>& elements);

bool isSeparator(char c);

}  // namespace quorvel::platform
