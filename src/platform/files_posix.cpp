#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.hpp"
#include "platform/files_internal.hpp"

namespace quorvel::platform {

struct FileAccess {
  static File adopt(int fd) {
    File file;
    file.handle_ = fd;
    return file;
  }
  static int fd(const File& file) { return static_cast<int>(file.handle_); }
};

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Exclusive creation under a random name only collides by chance or when
// someone fills the folder on purpose; either way a few tries are enough.
constexpr std::size_t kSuffixBytes = 8;

const char* const kMakeFolderFault = "Ordner kann nicht angelegt werden.";

EntryType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

// Closes a descriptor on every way out of a scope.
struct FdGuard {
  int fd;
  explicit FdGuard(int value) : fd(value) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};


constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where a call on a path starts: a folder descriptor and the name of the last
// element relative to it. Below an anchor, each folder on the way is opened
// from the one above without following links; any other path starts at the
// current folder with the path itself, so the call is the plain one.
class Start {
 public:
  explicit Start(const std::string& path);
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() {
    if (owned_) ::close(folder_);
  }

  // False when the way down failed; errno tells why (ENOENT: a folder on
  // the way is missing).
  bool ok() const { return ok_; }
  int folder() const { return folder_; }
  const char* name() const { return name_.c_str(); }

 private:
  std::shared_ptr<const AnchorRoot> root_;
  int folder_ = AT_FDCWD;
  bool owned_ = false;
  bool ok_ = true;
  std::string name_;
};

Start::Start(const std::string& path) {
  std::string rest;
  root_ = anchorOf(path, rest);
  if (!root_) {
    name_ = path;
    return;
  }
  std::vector<std::string> elements;
  if (!splitBelow(rest, elements)) {
    ok_ = false;
    errno = EACCES;
    return;
  }
  name_ = elements.empty() ? "." : elements.back();
  if (!elements.empty()) elements.pop_back();
  folder_ = static_cast<int>(root_->handle);
  for (const std::string& element : elements) {
    int next = ::openat(folder_, element.c_str(), kFolderOpen);
    int error = errno;
    if (owned_) ::close(folder_);
    if (next < 0) {
      folder_ = AT_FDCWD;
      owned_ = false;
      ok_ = false;
      errno = error;
      return;
    }
    folder_ = next;
    owned_ = true;
  }
}

int openDirectoryNoFollow(const std::string& path) {
  Start at(path);
  if (!at.ok()) return -1;
  return ::openat(at.folder(), at.name(), kFolderOpen);
}

// Removes the entries of an open folder, never following a link: a link is
// removed itself, a folder is entered through a descriptor opened with
// O_NOFOLLOW, so a swapped-in link cannot lead outside.
bool removeEntriesAt(int dirFd) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  std::vector<std::string> names;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) ok = false;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat info;
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      FdGuard child(::openat(dirFd, name.c_str(), kFolderOpen));
      if (child.fd < 0 || !removeEntriesAt(child.fd)) {
        ok = false;
        continue;
      }
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

AnchorRoot::~AnchorRoot() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

std::shared_ptr<AnchorRoot> openAnchorRoot(const std::string& path) {
  int fd = ::open(path.c_str(), kFolderOpen);
  if (fd < 0) return nullptr;
  auto root = std::make_shared<AnchorRoot>();
  root->handle = fd;
  return root;
}

bool isSeparator(char c) { return c == '/'; }

// Random hex text for temporary names. The kernel's source is used so that
// the file layer needs nothing of the crypto module.
bool randomSuffix(std::string& out) {
  unsigned char bytes[kSuffixBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  out.clear();
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return true;
}

Entry lookup(const std::string& path) {
  struct stat info;
  Start at(path);
  if (!at.ok() || ::fstatat(at.folder(), at.name(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Entry{errno == ENOENT ? Found::missing : Found::failed, EntryType::other, 0};
  }
  return Entry{Found::yes, typeOfMode(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

Result<> makeDirectories(const std::string& path) {
  if (path.empty()) return fail(kMakeFolderFault);
  // Each prefix that ends before a separator is one parent to make.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), kFolderMode) == 0) continue;
    if (errno != EEXIST) return fail(kMakeFolderFault);
    // Parents may be links (a linked ~/.config); the caller checks the
    // profile folder itself without following links.
    struct stat info;
    if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(kMakeFolderFault);
  }
  return {};
}

Made makeDirectory(const std::string& path) {
  Start at(path);
  if (!at.ok()) return Made::failed;
  if (::mkdirat(at.folder(), at.name(), kFolderMode) == 0) return Made::created;
  return errno == EEXIST ? Made::exists : Made::failed;
}

bool File::valid() const { return handle_ >= 0; }

bool File::writeAll(ByteView data) {
  if (!valid()) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::flush() { return valid() && ::fsync(static_cast<int>(handle_)) == 0; }

bool File::close() {
  if (!valid()) return false;
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR, so it
  // must not be closed again.
  return ::close(fd) == 0;
}

CreatedFile createExclusive(const std::string& path) {
  Start at(path);
  if (!at.ok()) return CreatedFile{Created::failed, File{}};
  int fd = ::openat(at.folder(), at.name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return CreatedFile{errno == EEXIST ? Created::exists : Created::failed, File{}};
  return CreatedFile{Created::created, FileAccess::adopt(fd)};
}

Linked hardLink(const std::string& existing, const std::string& newName) {
  // link() does not follow a link given as the existing name on Linux.
  Start from(existing), to(newName);
  if (!from.ok() || !to.ok()) return Linked::failed;
  if (::linkat(from.folder(), from.name(), to.folder(), to.name(), 0) == 0) return Linked::linked;
  return errno == EEXIST ? Linked::exists : Linked::failed;
}

bool renameReplace(const std::string& from, const std::string& to) {
  Start source(from), target(to);
  return source.ok() && target.ok() && ::renameat(source.folder(), source.name(), target.folder(), target.name()) == 0;
}

Removed removeFile(const std::string& path) {
  Start at(path);
  if (!at.ok()) return errno == ENOENT ? Removed::missing : Removed::failed;
  if (::unlinkat(at.folder(), at.name(), 0) == 0) return Removed::removed;
  return errno == ENOENT ? Removed::missing : Removed::failed;
}

bool removeTree(const std::string& path) {
  Start at(path);
  if (!at.ok()) return errno == ENOENT;
  struct stat info;
  if (::fstatat(at.folder(), at.name(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(at.folder(), at.name(), 0) == 0 || errno == ENOENT;
  {
    FdGuard dir(::openat(at.folder(), at.name(), kFolderOpen));
    if (dir.fd < 0 || !removeEntriesAt(dir.fd)) return false;
  }
  return ::unlinkat(at.folder(), at.name(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool syncDirectory(const std::string& path) {
  FdGuard dir(openDirectoryNoFollow(path));
  if (dir.fd < 0) return false;
  if (::fsync(dir.fd) == 0) return true;
  // Some file systems cannot flush a folder at all; there is nothing more
  // that could be done for them.
  return errno == EINVAL || errno == ENOTSUP;
}

ReadFile readFile(const std::string& path, std::uint64_t maxBytes) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer;
  // it changes nothing for regular files.
  Start at(path);
  FdGuard file(at.ok() ? ::openat(at.folder(), at.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)
                       : -1);
  if (file.fd < 0) {
    if (errno == ENOENT) return ReadFile{ReadStatus::missing, {}};
    if (errno == ELOOP) return ReadFile{ReadStatus::notRegular, {}};
    return ReadFile{ReadStatus::failed, {}};
  }
  struct stat info;
  if (::fstat(file.fd, &info) != 0) return ReadFile{ReadStatus::failed, {}};
  if (!S_ISREG(info.st_mode)) return ReadFile{ReadStatus::notRegular, {}};
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > maxBytes) return ReadFile{ReadStatus::tooLarge, {}};

  // One byte more than the size seen, so that a file that grew is noticed;
  // the buffer never grows, which keeps secrets from being copied around.
  ReadFile result{ReadStatus::ok, {}};
  result.bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < result.bytes.size()) {
    ssize_t n = ::read(file.fd, result.bytes.data() + got, result.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.status = ReadStatus::failed;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (result.status == ReadStatus::ok && got > size) result.status = ReadStatus::failed;
  if (result.status != ReadStatus::ok) got = 0;
  // Shrinking keeps the buffer, so the caller can wipe all it held.
  std::memset(result.bytes.data() + got, 0, result.bytes.size() - got);
  result.bytes.resize(got);
  return result;
}

std::optional<std::vector<DirEntry>> listDirectory(const std::string& path) {
  int fd = openDirectoryNoFollow(path);
  if (fd < 0) return std::nullopt;
  FdGuard statFd(::dup(fd));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  if (statFd.fd < 0) {
    ::closedir(dir);
    return std::nullopt;
  }
  std::vector<DirEntry> entries;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    EntryType type = EntryType::other;
    bool skip = false;
    switch (entry->d_type) {
      case DT_REG: type = EntryType::regular; break;
      case DT_DIR: type = EntryType::directory; break;
      case DT_LNK: type = EntryType::symlink; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of the listing.
        struct stat info;
        if (::fstatat(statFd.fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          // Gone since readdir saw it: not an entry any more.
          if (errno != ENOENT) ok = false;
          skip = true;
          break;
        }
        type = typeOfMode(info.st_mode);
        break;
      }
      default: break;
    }
    if (!ok) break;
    if (skip) continue;
    entries.push_back(DirEntry{entry->d_name, type});
  }
  ::closedir(dir);
  if (!ok) return std::nullopt;
  // std::string compares as unsigned char, which is byte order.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::optional<std::string> configFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') return std::nullopt;
  return joinPath(home, ".config");
}

}  // namespace quorvel::platform
