// The real security layer against what wine answers: the token's user, the
// attributes, descriptors with owner and DACL as SDDL text, and a DACL set.
// Wine keeps no access lists, so the guard itself must refuse its folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/files.hpp"
#include "profile/guard.hpp"
#include "profile/protect.hpp"
#include "profile/security_layer.hpp"

namespace quorvel::profile {
namespace {

// Each test gets a real folder on disk and a layer_ of its own, so a DACL set in one test does not
// carry over into the next.
class RealSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::wstring wide(temp);
    // GetTempPathW ends its answer with a backslash, so the name is appended directly. The process
    // id keeps two runs at the same time out of each other's folder.
    root_ = std::string(wide.begin(), wide.end()) + "quorvel-security-" + std::to_string(GetCurrentProcessId());
    profile_ = root_ + "\\QUORVEL-Messenger";
    ASSERT_TRUE(platform::makeDirectories(profile_));
  }
  void TearDown() override { platform::removeTree(root_); }

  std::string root_, profile_;
  std::unique_ptr<SecurityLayer> layer_ = windowsSecurity();
};

TEST_F(RealSecurity, AnswersEveryQueryOfTheGuard) {
  auto user = layer_->userSid();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->rfind("S-1-5-", 0), 0u) << *user;

  auto bits = layer_->attributes(profile_);
  ASSERT_TRUE(bits);
  EXPECT_NE(*bits & kAttributeDirectory, 0u);
  EXPECT_EQ(*bits & kAttributeReparsePoint, 0u);
  EXPECT_FALSE(layer_->attributes(profile_ + "\\missing"));
  // The explicit length 6 keeps the NUL inside the string. Read as a C string the path would end
  // at C:\a, so it has to be refused rather than cut short.
  EXPECT_FALSE(layer_->attributes(std::string("C:\\a\0b", 6)));

  // With false only the owner is asked for, hence the empty SDDL text; the call with true below
  // must bring the DACL part.
  auto owner = layer_->descriptor(profile_, false);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->owner);
  EXPECT_EQ(owner->owner->rfind("S-1-", 0), 0u);
  EXPECT_TRUE(owner->sddl.empty());

  auto full = layer_->descriptor(profile_, true);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->daclPresent);
  EXPECT_FALSE(full->daclNull);
  EXPECT_NE(full->sddl.find("D:"), std::string::npos) << full->sddl;
  std::printf("wine: user %s, folder %s\n", user->c_str(), full->sddl.c_str());
  EXPECT_FALSE(layer_->descriptor(profile_ + "\\missing", true));

  EXPECT_TRUE(layer_->setProtectedDacl(profile_, protectiveSddl(*user)));
  // Two ways to fail: text that does not parse, and well-formed SDDL that names an owner but
  // carries no DACL to set.
  EXPECT_FALSE(layer_->setProtectedDacl(profile_, "D:P(broken"));
  EXPECT_FALSE(layer_->setProtectedDacl(profile_, "O:SY"));
}

TEST_F(RealSecurity, WineFoldersAreRefusedBecauseEveryoneMayRead) {
  auto result = protectProfile(profile_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kProfileFault);
  // Reads the folder again to show that its DACL text fails the check for this user's allowed
  // trustees, which ties the refusal to the access list.
  auto after = layer_->descriptor(profile_, true);
  ASSERT_TRUE(after);
  EXPECT_FALSE(daclTextAllowed(after->sddl, allowedTrustees(*layer_->userSid()))) << after->sddl;
}

}  // namespace
}  // namespace quorvel::profile
