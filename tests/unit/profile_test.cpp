// The profile folder guard on Linux: the name checked before any disk
// access, an empty folder made private and a used one only examined, what
// others can reach or what leads out refused, the user's own ACL entries
// allowed, a profile folder that is a link refused, and the walk's limit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "profile/protect.hpp"
#include "temp_folder.hpp"

namespace quorvel::profile {
namespace {

// One entry of a POSIX ACL as the kernel stores it in its extended
// attribute: tag, permissions, id, little-endian.
struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;
constexpr uid_t kStranger = 12345;

std::vector<unsigned char> aclBlob(const std::vector<AclEntry>& entries) {
  std::vector<unsigned char> blob = {2, 0, 0, 0};
  auto put = [&blob](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return blob;
}

class ProfileTest : public TempFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    profile_ = root_ + "/QUORVEL-Messenger";
  }

  // A profile as a start leaves it: a key, a folder with a file.
  void makeProfile() {
    makeFolder(profile_, 0700);
    makeFile(profile_ + "/identity", 0600);
    makeFolder(profile_ + "/direct", 0700);
    makeFile(profile_ + "/direct/contacts.json", 0600);
  }
  static void makeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static void makeFile(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // Sets an ACL attribute; false when the file system keeps no ACLs.
  static bool setAcl(const std::string& path, const char* name, const std::vector<AclEntry>& entries) {
    auto blob = aclBlob(entries);
    if (::setxattr(path.c_str(), name, blob.data(), blob.size(), 0) == 0) return true;
    EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
    return false;
  }

  std::string profile_;
};

TEST_F(ProfileTest, NameTestComesBeforeAnyDiskAccess) {
  // Every folder here is empty with mode 0755; a path that passes the name
  // test gets 0700, one that fails it must stay untouched.
  struct Case {
    std::string folder;  // made below root
    std::string path;    // handed to protectProfile
    bool passes;
  } cases[] = {
      {"a/quorvel-messenger", root_ + "/a/quorvel-messenger", true},
      {"b/QUORVEL-MESSENGER", root_ + "/b/.//QUORVEL-MESSENGER", true},
      {"c/QUORVEL-Messenger", root_ + "/c/sub/../QUORVEL-Messenger", true},
      // U+017F LATIN SMALL LETTER LONG S folds to "s".
      {"d/quorvel-me\xc5\xbf\xc5\xbf" "enger", root_ + "/d/quorvel-me\xc5\xbf\xc5\xbf" "enger", true},
      {"e/QUORVEL-Messenger2", root_ + "/e/QUORVEL-Messenger2", false},
      {"f/Messenger", root_ + "/f/Messenger", false},
      {"g/QUORVEL-Messenger", root_ + "/g/QUORVEL-Messenger/..", false},
      // With a trailing separator or "." the lookup would follow a link.
      {"h/QUORVEL-Messenger", root_ + "/h/QUORVEL-Messenger/", false},
      {"i/QUORVEL-Messenger", root_ + "/i/QUORVEL-Messenger/.", false},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(root_ + "/" + c.folder);
    std::filesystem::create_directories(root_ + "/c/sub");
    ::chmod((root_ + "/" + c.folder).c_str(), 0755);
    auto result = protectProfile(c.path);
    EXPECT_EQ(result.has_value(), c.passes) << c.path;
    if (!result) EXPECT_EQ(result.error().message, kProfileFault);
    EXPECT_EQ(modeOf(root_ + "/" + c.folder), c.passes ? 0700u : 0755u) << c.path;
  }

  // A relative path is refused even when it names a fitting folder.
  makeFolder(root_ + "/QUORVEL-Messenger", 0755);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  bool refused = !protectProfile("QUORVEL-Messenger");
  bool refusedDot = !protectProfile("./QUORVEL-Messenger");
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(refusedDot);
  EXPECT_EQ(modeOf(profile_), 0755u);
}

TEST_F(ProfileTest, EmptyFolderIsMadePrivateNonEmptyOnlyExamined) {
  makeFolder(profile_, 0755);
  bool hasAcl = setAcl(profile_, "system.posix_acl_default",
                       {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 5, kNoId}});
  ASSERT_TRUE(protectProfile(profile_));
  EXPECT_EQ(modeOf(profile_), 0700u);
  if (hasAcl) {
    // The inherited default ACL is gone, so later files get no access for others.
    EXPECT_LT(::getxattr(profile_.c_str(), "system.posix_acl_default", nullptr, 0), 0);
  }
  EXPECT_TRUE(protectProfile(profile_));

  makeFile(profile_ + "/identity", 0600);
  ASSERT_EQ(::chmod(profile_.c_str(), 0755), 0);
  EXPECT_FALSE(protectProfile(profile_));
  EXPECT_EQ(modeOf(profile_), 0755u);
}

TEST_F(ProfileTest, RefusesAnythingReachableByOthersOrLeadingOut) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> spoil;  // false: cannot be set up here
  } cases[] = {
      {"link to a file", [](const std::string& p) { return ::symlink("identity", (p + "/key").c_str()) == 0; }},
      {"dangling link in a subfolder",
       [](const std::string& p) { return ::symlink("/nowhere", (p + "/direct/x").c_str()) == 0; }},
      {"link to a folder", [](const std::string& p) { return ::symlink("/tmp", (p + "/direct/t").c_str()) == 0; }},
      {"named pipe", [](const std::string& p) { return ::mkfifo((p + "/direct/pipe").c_str(), 0600) == 0; }},
      {"socket",
       [](const std::string& p) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string path = p + "/s";
         if (path.size() >= sizeof address.sun_path) return false;
         std::strcpy(address.sun_path, path.c_str());
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
      {"folder readable by group", [](const std::string& p) { return ::chmod(p.c_str(), 0740) == 0; }},
      {"folder searchable by others", [](const std::string& p) { return ::chmod(p.c_str(), 0701) == 0; }},
      {"file readable by group", [](const std::string& p) { return ::chmod((p + "/identity").c_str(), 0640) == 0; }},
      {"file writable by others",
       [](const std::string& p) { return ::chmod((p + "/direct/contacts.json").c_str(), 0602) == 0; }},
      {"subfolder open to group", [](const std::string& p) { return ::chmod((p + "/direct").c_str(), 0710) == 0; }},
      {"file of another user",
       [](const std::string& p) {
         return ::geteuid() == 0 && ::lchown((p + "/direct/contacts.json").c_str(), kStranger, -1) == 0;
       }},
      {"folder of another user",
       [](const std::string& p) { return ::geteuid() == 0 && ::lchown((p + "/direct").c_str(), kStranger, -1) == 0; }},
      // Masked to nothing, so the mode bits stay private: only the ACL tells.
      {"ACL entry for another user",
       [](const std::string& p) {
         return setAcl(p + "/identity", "system.posix_acl_access",
                       {{kUserObj, 6, kNoId}, {kUser, 6, kStranger}, {kGroupObj, 0, kNoId}, {kMask, 0, kNoId},
                        {kOther, 0, kNoId}});
       }},
      {"ACL entry for a group",
       [](const std::string& p) {
         return setAcl(p + "/identity", "system.posix_acl_access",
                       {{kUserObj, 6, kNoId}, {kGroupObj, 0, kNoId}, {kGroup, 4, kStranger}, {kMask, 0, kNoId},
                        {kOther, 0, kNoId}});
       }},
      {"default ACL granting others",
       [](const std::string& p) {
         return setAcl(p + "/direct", "system.posix_acl_default",
                       {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 5, kNoId}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeProfile();
    ASSERT_TRUE(protectProfile(profile_));
    if (c.spoil(profile_)) {
      auto result = protectProfile(profile_);
      EXPECT_FALSE(result);
      if (!result) EXPECT_EQ(result.error().message, kProfileFault);
    }
    std::filesystem::remove_all(profile_);
  }
}

TEST_F(ProfileTest, AllowsTheUsersOwnAclEntries) {
  makeProfile();
  // A named entry for the user with nothing granted beyond it is private.
  if (setAcl(profile_ + "/identity", "system.posix_acl_access",
             {{kUserObj, 6, kNoId}, {kUser, 6, ::geteuid()}, {kGroupObj, 0, kNoId}, {kMask, 0, kNoId},
              {kOther, 0, kNoId}})) {
    ASSERT_GT(::getxattr((profile_ + "/identity").c_str(), "system.posix_acl_access", nullptr, 0), 0);
  }
  EXPECT_TRUE(protectProfile(profile_));
}

TEST_F(ProfileTest, RefusesAProfileFolderThatIsALink) {
  makeFolder(root_ + "/real", 0700);
  std::string real = root_ + "/real/QUORVEL-Messenger";
  makeFolder(real, 0700);
  ASSERT_EQ(::symlink(real.c_str(), profile_.c_str()), 0);
  EXPECT_FALSE(protectProfile(profile_));
  EXPECT_FALSE(protectProfile(profile_ + "/"));
  EXPECT_TRUE(protectProfile(real));
}

TEST_F(ProfileTest, WalkLimitCountsTheFolderItself) {
  makeFolder(profile_, 0700);
  // Folder plus 65,535 files is exactly the limit.
  for (unsigned long i = 1; i < kWalkLimit; ++i) {
    int fd = ::open((profile_ + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(protectProfile(profile_));
  makeFolder(profile_ + "/sub", 0700);
  EXPECT_FALSE(protectProfile(profile_));
  // Back at the limit with a subfolder; one entry inside it is one too many.
  ASSERT_EQ(::unlink((profile_ + "/1").c_str()), 0);
  EXPECT_TRUE(protectProfile(profile_));
  makeFile(profile_ + "/sub/deep", 0600);
  EXPECT_FALSE(protectProfile(profile_));
}

}  // namespace
}  // namespace quorvel::profile
