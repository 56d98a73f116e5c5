// POSIX form of the profile guard. Owner, access list and links map to: the
// owner uid (the user or root), the mode's group and other bits, the extended
// POSIX ACL entries, and the file type as lstat reports it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/files.hpp"
#include "profile/protect.hpp"
#include "profile/walk.hpp"

namespace quorvel::profile {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kGroupOtherBits = 077;
constexpr uid_t kRootUid = 0;

// Binary layout of the ACL extended attributes (linux/posix_acl_xattr.h):
// a little-endian version word, then entries of tag, permissions and id.
const char* const kAccessAcl = "system.posix_acl_access";
const char* const kDefaultAcl = "system.posix_acl_default";
constexpr std::uint32_t kAclVersion = 0x0002;
constexpr std::size_t kAclHeaderSize = 4;
constexpr std::size_t kAclEntrySize = 8;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
// The kernel keeps an ACL within one extended attribute of at most 64 KiB.
constexpr std::size_t kAclMaxSize = 65536;
constexpr int kAclReadAttempts = 4;

Result<> refuse() { return fail(kProfileFault); }

bool nameAllowed(const std::string& path) {
  return !path.empty() && path[0] == '/' && endsInProfileName(path, 0, [](char c) { return c == '/'; });
}

std::uint16_t readLe16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t readLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Whether an ACL blob grants no one but the owning user: named user entries
// only for the user, and no permission for the owning group, a named group,
// the mask or others. A blob that cannot be read counts as a grant.
bool aclPrivate(const std::vector<unsigned char>& blob, uid_t user) {
  if (blob.size() < kAclHeaderSize || (blob.size() - kAclHeaderSize) % kAclEntrySize != 0) return false;
  if (readLe32(blob.data()) != kAclVersion) return false;
  for (std::size_t at = kAclHeaderSize; at < blob.size(); at += kAclEntrySize) {
    std::uint16_t tag = readLe16(blob.data() + at);
    std::uint16_t perm = readLe16(blob.data() + at + 2);
    std::uint32_t id = readLe32(blob.data() + at + 4);
    switch (tag) {
      case kAclUserObj: break;
      case kAclUser:
        if (id != user) return false;
        break;
      case kAclGroupObj:
      case kAclGroup:
      case kAclMask:
      case kAclOther:
        if (perm != 0) return false;
        break;
      default: return false;
    }
  }
  return true;
}

enum class AclRead { none, found, failed };

// Reads one ACL attribute of the entry itself, never of a link's target.
AclRead readAcl(const std::string& path, const char* name, std::vector<unsigned char>& blob) {
  for (int attempt = 0; attempt < kAclReadAttempts; ++attempt) {
    ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    // ENOENT: the entry vanished after its lookup, see entryPrivate.
    if (size < 0) return errno == ENODATA || errno == ENOTSUP || errno == ENOENT ? AclRead::none : AclRead::failed;
    if (static_cast<std::size_t>(size) > kAclMaxSize) return AclRead::failed;
    blob.resize(static_cast<std::size_t>(size));
    ssize_t got = ::lgetxattr(path.c_str(), name, blob.data(), blob.size());
    if (got >= 0) {
      blob.resize(static_cast<std::size_t>(got));
      return AclRead::found;
    }
    // The attribute was removed or grew between the two calls.
    if (errno == ENODATA || errno == ENOENT) return AclRead::none;
    if (errno != ERANGE) return AclRead::failed;
  }
  return AclRead::failed;
}

bool aclAttributePrivate(const std::string& path, const char* name, uid_t user) {
  std::vector<unsigned char> blob;
  switch (readAcl(path, name, blob)) {
    case AclRead::none: return true;
    case AclRead::found: return aclPrivate(blob, user);
    case AclRead::failed: return false;
  }
  return false;
}

// Owner, permission bits and ACLs of one entry, looked up without following
// links; the type must still be the one that the listing reported. An entry
// that vanished since the listing (the temporary file of another instance
// starting at the same time) can no longer be reached and is skipped.
Visit entryPrivate(const std::string& path, platform::EntryType listed) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Visit::gone : Visit::refused;
  bool folder = S_ISDIR(info.st_mode);
  if (!folder && !S_ISREG(info.st_mode)) return Visit::refused;
  if (folder != (listed == platform::EntryType::directory)) return Visit::refused;
  uid_t user = ::geteuid();
  if (info.st_uid != user && info.st_uid != kRootUid) return Visit::refused;
  if ((info.st_mode & kGroupOtherBits) != 0) return Visit::refused;
  if (!aclAttributePrivate(path, kAccessAcl, user)) return Visit::refused;
  if (folder && !aclAttributePrivate(path, kDefaultAcl, user)) return Visit::refused;
  return Visit::passed;
}

// Gives an empty folder exactly mode 0700 and no extended ACL, so that
// nothing stored in it later inherits access for anyone else.
bool makePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (const char* name : {kDefaultAcl, kAccessAcl}) {
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) ok = false;
  }
  if (ok && ::fchmod(fd, kPrivateFolderMode) != 0) ok = false;
  ::close(fd);
  return ok;
}

}  // namespace

Result<> protectProfile(const std::string& path) {
  if (!nameAllowed(path)) return refuse();
  platform::Entry self = platform::lookup(path);
  if (self.found != platform::Found::yes || self.type != platform::EntryType::directory) return refuse();
  auto entries = platform::listDirectory(path);
  if (!entries) return refuse();
  if (entries->empty() && !makePrivate(path)) return refuse();
  if (!walkProfileTree(path, entryPrivate)) return refuse();
  return {};
}

}  // namespace quorvel::profile
