#include "platform/files.hpp"

#include "platform/files_internal.hpp"

namespace quorvel::platform {
namespace {

// A name is never reused; a clash with an existing one just draws again.
constexpr int kTemporaryAttempts = 64;
const char* const kTemporaryFault = "Temporäre Datei kann nicht angelegt werden.";
const char* const kTemporaryFolderFault = "Temporärer Ordner kann nicht angelegt werden.";

}  // namespace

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
