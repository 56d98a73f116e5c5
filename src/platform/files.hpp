#pragma once
// File-system calls of the profile folder behind one small interface. Every
// lookup here is made without following links. Paths are UTF-8 text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace quorvel::platform {

struct AnchorRoot;

// Pins a folder, the profile folder, for as long as it lives. Every call of
// this file on a path below that folder (or on the folder itself) starts from
// the folder as it was when the anchor was taken, and goes down element by
// element without following links: a link put in place of the folder or of
// any folder below it while the program runs is refused, never followed, so
// nothing is read from or written to outside. Paths elsewhere are unchanged.
// An element ".." below the folder is refused.
class FolderAnchor {
 public:
  explicit FolderAnchor(const std::string& folder);
  FolderAnchor(const FolderAnchor&) = delete;
  FolderAnchor& operator=(const FolderAnchor&) = delete;
  ~FolderAnchor();

  // False when the folder could not be opened as a plain folder.
  bool valid() const { return root_ != nullptr; }

 private:
  std::shared_ptr<AnchorRoot> root_;
};

enum class EntryType { regular, directory, symlink, other };

enum class Found { yes, missing, failed };

struct Entry {
  Found found = Found::failed;
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
};

// Looks the path up without following a final symbolic link (lstat).
Entry lookup(const std::string& path);

// Creates the folder and any missing parent with permission 0700; an existing
// folder is fine. The failures of this file carry German sentences of their
// own; texts of the system are never passed on.
Result<> makeDirectories(const std::string& path);

// Creates one folder with permission 0700. Exists is reported as such.
enum class Made { created, exists, failed };
Made makeDirectory(const std::string& path);

// An open file; closed when it goes out of scope.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const;
  bool writeAll(ByteView data);
  bool flush();  // to the disk (fsync / FlushFileBuffers)
  bool close();  // reports the error of the close itself

 private:
  friend struct FileAccess;
  std::intptr_t handle_ = -1;
};

// Opens for writing with create-exclusive semantics and permission 0600.
enum class Created { created, exists, failed };
struct CreatedFile {
  Created status = Created::failed;
  File file;
};
CreatedFile createExclusive(const std::string& path);

// Creates "<folder>/<prefix><random>" exclusively with permission 0600,
// never reusing an existing name.
struct TemporaryFile {
  File file;
  std::string path;
};
Result<TemporaryFile> createTemporary(const std::string& folder, const std::string& prefix);
// Creates "<folder>/<prefix><random>" as a folder with permission 0700.
Result<std::string> createTemporaryDirectory(const std::string& folder, const std::string& prefix);

// Removes a temporary file, or a temporary folder with everything in it, by
// its name on every way out, unless keep() says there is nothing left to
// remove (it was published under its final name, or removed already).
class TemporaryName {
 public:
  enum class Kind { file, folder };
  explicit TemporaryName(std::string path, Kind kind = Kind::file) : path_(std::move(path)), kind_(kind) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName();

  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
  Kind kind_;
};

// Writes the bytes under a fresh temporary name in folder and renames that
// over target, so that target only ever shows the old or the whole new
// content. With flush the file reaches the disk before the rename; the
// folder itself is not flushed. The temporary name never outlives the call.
bool replaceFile(const std::string& folder, const std::string& prefix, const std::string& target, ByteView bytes,
                 bool flush);

enum class Linked { linked, exists, failed };
Linked hardLink(const std::string& existing, const std::string& newName);

// Renames over an existing file of the new name.
bool renameReplace(const std::string& from, const std::string& to);

enum class Removed { removed, missing, failed };
Removed removeFile(const std::string& path);
// Removes a folder and everything in it without following links.
bool removeTree(const std::string& path);

// Flushes a folder's entries to the disk; a no-op where that is not possible.
bool syncDirectory(const std::string& path);

// Reads a regular file, not following links, of at most maxBytes bytes.
enum class ReadStatus { ok, missing, notRegular, tooLarge, failed };
struct ReadFile {
  ReadStatus status = ReadStatus::failed;
  std::string bytes;
};
ReadFile readFile(const std::string& path, std::uint64_t maxBytes);

// A folder's entries (without "." and ".."), sorted by name in byte order;
// types as the listing reports them, without following links.
struct DirEntry {
  std::string name;
  EntryType type;
};
std::optional<std::vector<DirEntry>> listDirectory(const std::string& path);

std::string joinPath(const std::string& folder, const std::string& name);

// The user's configuration folder: %AppData% on Windows; $XDG_CONFIG_HOME
// when set and absolute, else $HOME/.config elsewhere.
std::optional<std::string> configFolder();

}  // namespace quorvel::platform
