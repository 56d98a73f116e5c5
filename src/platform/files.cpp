#include "platform/files.hpp"

#include <algorithm>
#include <mutex>

#include "platform/files_internal.hpp"

namespace quorvel::platform {
namespace {

// A name is never reused; a clash with an existing one just draws again.
constexpr int kTemporaryAttempts = 64;
const char* const kTemporaryFault = "Temporäre Datei kann nicht angelegt werden.";
const char* const kTemporaryFolderFault = "Temporärer Ordner kann nicht angelegt werden.";

// The anchors alive, each once.
std::mutex anchorsLock;
std::vector<std::shared_ptr<AnchorRoot>>& anchors() {
  static std::vector<std::shared_ptr<AnchorRoot>> list;
  return list;
}

}  // namespace

// -1 is no descriptor and no handle alike (INVALID_HANDLE_VALUE).
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { close(); }

FolderAnchor::FolderAnchor(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  if (path.empty()) return;
  root_ = openAnchorRoot(path);
  if (!root_) return;
  root_->path = std::move(path);
  std::lock_guard lock(anchorsLock);
  anchors().push_back(root_);
}

FolderAnchor::~FolderAnchor() {
  if (!root_) return;
  std::lock_guard lock(anchorsLock);
  auto& list = anchors();
  list.erase(std::remove(list.begin(), list.end(), root_), list.end());
}

std::shared_ptr<const AnchorRoot> anchorOf(const std::string& path, std::string& rest) {
  std::lock_guard lock(anchorsLock);
  std::shared_ptr<const AnchorRoot> best;
  for (const auto& root : anchors()) {
    const std::string& folder = root->path;
    if (!path.starts_with(folder)) continue;
    // The folder itself, or a path that goes on below it.
    bool below = path.size() == folder.size() || isSeparator(path[folder.size()]) || isSeparator(folder.back());
    if (below && (!best || folder.size() > best->path.size())) best = root;
  }
  if (best) rest = path.substr(best->path.size());
  return best;
}

bool splitBelow(const std::string& rest, std::vector<std::string>& elements) {
  elements.clear();
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string element = rest.substr(start, end - start);
    if (element == "..") return false;
    if (!element.empty() && element != ".") elements.push_back(std::move(element));
    start = end + 1;
  }
  return true;
}

Result<TemporaryFile> createTemporary(const std::string& folder, const std::string& prefix) {
  std::string suffix;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    if (!randomSuffix(suffix)) return fail(kTemporaryFault);
    std::string path = joinPath(folder, prefix + suffix);
    CreatedFile made = createExclusive(path);
    if (made.status == Created::created) return TemporaryFile{std::move(made.file), std::move(path)};
    if (made.status == Created::failed) return fail(kTemporaryFault);
  }
  return fail(kTemporaryFault);
}

TemporaryName::~TemporaryName() {
  if (path_.empty()) return;
  if (kind_ == Kind::folder)
    removeTree(path_);
  else
    removeFile(path_);
}

bool replaceFile(const std::string& folder, const std::string& prefix, const std::string& target, ByteView bytes,
                 bool flush) {
  auto temporary = createTemporary(folder, prefix);
  if (!temporary) return false;
  TemporaryName name(temporary->path);
  bool written = temporary->file.writeAll(bytes) && (!flush || temporary->file.flush());
  bool closed = temporary->file.close();  // also after a failed write
  if (!written || !closed || !renameReplace(name.path(), target)) return false;
  name.keep();
  return true;
}

Result<std::string> createTemporaryDirectory(const std::string& folder, const std::string& prefix) {
  std::string suffix;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    if (!randomSuffix(suffix)) return fail(kTemporaryFolderFault);
    std::string path = joinPath(folder, prefix + suffix);
    Made made = makeDirectory(path);
    if (made == Made::created) return path;
    if (made == Made::failed) return fail(kTemporaryFolderFault);
  }
  return fail(kTemporaryFolderFault);
}

}  // namespace quorvel::platform
