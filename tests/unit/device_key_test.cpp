// The device key: created once and reused, a broken or linked "identity"
// refused and left alone, and two instances on a fresh profile sharing one key.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/device_key.hpp"
#include "profile/protect.hpp"
#include "temp_folder.hpp"

namespace quorvel {
namespace {

const char* const kInvalid = "Schlüsseldatei nicht privat oder ungültig";

class DeviceKeyTest : public TempFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    // The parent does not exist yet: localKey makes it too.
    dir_ = root_ + "/config/QUORVEL-Messenger";
    identity_ = dir_ + "/identity";
  }
  static void writePrivate(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // Names in the profile that a key store left behind under a temporary name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(kTemporaryKeyPrefix, 0) == 0) found.push_back(name);
    }
    return found;
  }
  void makeProfileFolder() {
    ASSERT_TRUE(std::filesystem::create_directories(dir_));
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }

  std::string dir_, identity_;
};

TEST_F(DeviceKeyTest, FirstStartStoresAKeyThatLaterStartsReuse) {
  auto first = localKey(dir_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(identity_), 0600u);
  std::string seed = readText(identity_);
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), first->seed().begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  EXPECT_TRUE(leftovers().empty());

  auto second = localKey(dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->publicKey(), first->publicKey());
  EXPECT_EQ(readText(identity_), seed);

  // The key signs as the device.
  auto signature = second->sign(asBytes("hallo"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519Verify(first->publicKey(), asBytes("hallo"), *signature));
}

TEST_F(DeviceKeyTest, BrokenIdentityIsRefusedAndLeftAlone) {
  for (std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    makeProfileFolder();
    std::string bytes(size, 'k');
    writePrivate(identity_, bytes);
    auto result = localKey(dir_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kInvalid);
    EXPECT_EQ(readText(identity_), bytes);
    EXPECT_TRUE(leftovers().empty());
    std::filesystem::remove_all(dir_);
  }

  makeProfileFolder();
  ASSERT_EQ(::mkdir(identity_.c_str(), 0700), 0);
  auto folder = localKey(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, kInvalid);
}

TEST_F(DeviceKeyTest, IdentityThatIsALinkIsRefused) {
  std::string elsewhere = root_ + "/seed";
  writePrivate(elsewhere, std::string(32, 's'));
  makeProfileFolder();
  ASSERT_EQ(::symlink(elsewhere.c_str(), identity_.c_str()), 0);
  // The guard of the folder sees the link first.
  auto result = localKey(dir_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, profile::kProfileFault);

  // A link that appears after the guard is refused by the key checks.
  std::filesystem::remove_all(dir_);
  auto late = localKey(dir_, [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), identity_.c_str()), 0); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kInvalid);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DeviceKeyTest, AKeyLinkedByAnotherInstanceFirstIsUsed) {
  crypto::Ed25519Seed otherSeed;
  otherSeed.fill(7);
  auto other = crypto::Ed25519Key::fromSeed(otherSeed);
  ASSERT_TRUE(other);
  auto result = localKey(dir_, [&] { writePrivate(identity_, std::string(32, '\7')); });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->publicKey(), other->publicKey());
  EXPECT_EQ(readText(identity_), std::string(32, '\7'));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DeviceKeyTest, RefusesAFolderThatIsNoPrivateFolder) {
  // The profile path itself is a link to a folder.
  std::string real = root_ + "/real/QUORVEL-Messenger";
  ASSERT_TRUE(std::filesystem::create_directories(real));
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/config"));
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  auto linked = localKey(dir_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Geräteordner nicht verfügbar");
  ASSERT_EQ(::unlink(dir_.c_str()), 0);

  // A profile open to others is refused before any key is made.
  makeProfileFolder();
  writePrivate(dir_ + "/contacts.json", "{}");
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto open = localKey(dir_);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, profile::kProfileFault);
  EXPECT_FALSE(std::filesystem::exists(identity_));

  // A file where the folder should be: no system text reaches the caller.
  std::filesystem::remove_all(root_ + "/config");
  writePrivate(root_ + "/config", "");
  auto blocked = localKey(dir_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Profilordner nicht verfügbar.");
}

// Two processes start on the same fresh profile at once: only one key may
// win, and both must end up using it.
TEST_F(DeviceKeyTest, TwoProcessesOnAFreshProfileShareOneKey) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string dir = root_ + "/round-" + std::to_string(round) + "/QUORVEL-Messenger";
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    int results[2][2] = {{-1, -1}, {-1, -1}};
    pid_t children[2] = {-1, -1};
    for (int child = 0; child < 2; ++child) {
      if (::pipe(results[child]) != 0) break;
      children[child] = ::fork();
      if (children[child] == 0) {
        ::close(start[1]);
        ::close(results[child][0]);
        char go;
        // Returns when the parent closes its end, for both children at once.
        (void)!::read(start[0], &go, 1);
        auto key = localKey(dir);
        if (key) (void)!::write(results[child][1], key->publicKey().data(), key->publicKey().size());
        ::_exit(key ? 0 : 1);
      }
      ::close(results[child][1]);
      if (children[child] < 0) break;
    }
    // Closed on every path, so no child is left waiting.
    ::close(start[0]);
    ::close(start[1]);
    ASSERT_TRUE(children[0] > 0 && children[1] > 0) << "fork failed";

    crypto::Ed25519Public keys[2]{};
    for (int child = 0; child < 2; ++child) {
      std::size_t got = 0;
      while (got < keys[child].size()) {
        ssize_t n = ::read(results[child][0], keys[child].data() + got, keys[child].size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(results[child][0]);
      int status = 0;
      ASSERT_EQ(::waitpid(children[child], &status, 0), children[child]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
      EXPECT_EQ(got, keys[child].size()) << "child " << child;
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(std::filesystem::file_size(dir + "/identity"), 32u);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      EXPECT_NE(entry.path().filename().string().rfind(kTemporaryKeyPrefix, 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace quorvel
