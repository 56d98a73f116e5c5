// The Windows rules of the profile guard, run against the stand-in security
// layer on real folders of this system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "profile/guard.hpp"
#include "profile/protect.hpp"
#include "profile/security_standin.hpp"
#include "temp_folder.hpp"

namespace quorvel::profile {
namespace {

using Placed = StandInSecurity::Placed;

// The two SIDs differ in their last number alone, 1001 against 1002, so a trustee check that
// compared less than the whole SID would let the wrong user through and fail the cases that name
// kOther.
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kOther = "S-1-5-21-1004336348-1177238915-682003330-1002";
// P cuts the folder off from entries inherited from above, and OICI passes these entries on to
// files and folders below. The text starts after the "D:" marker, so whoever builds a whole
// descriptor puts that in front, while Placed takes the text as it is here.
const std::string kProtective =
    "P(A;OICI;FA;;;" + kUser + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The check works on the text of the path: a drive with a root or a complete server and share,
// then the folder name as the last component in any letter case. ".." earlier in the path does no
// harm, but a trailing separator, "." or ".." is refused. In "\\server\QUORVEL-Messenger" the name
// stands where the share belongs, so no folder is left to match.
TEST(WindowsProfileName, AbsolutePathEndingInTheFolderNameOnly) {
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"C:\\Users\\anna\\AppData\\Roaming\\QUORVEL-Messenger", true},
      {"C:\\Users\\anna\\AppData\\Roaming\\quorvel-messenger", true},
      {"C:/Users/anna/QUORVEL-MESSENGER", true},
      {"C:\\x\\..\\QUORVEL-Messenger", true},
      {"C:\\\\x\\\\QUORVEL-Messenger", true},
      {"\\\\server\\share\\QUORVEL-Messenger", true},
      {"QUORVEL-Messenger", false},
      {"Roaming\\QUORVEL-Messenger", false},
      {"C:QUORVEL-Messenger", false},
      {"\\QUORVEL-Messenger", false},
      {"C:\\Users\\anna\\AppData\\Roaming\\Other", false},
      {"C:\\Users\\anna\\QUORVEL-Messenger\\", false},
      {"C:\\Users\\anna\\QUORVEL-Messenger\\.", false},
      {"C:\\Users\\anna\\QUORVEL-Messenger\\x\\..", false},
      {"C:\\", false},
      {"\\\\server\\QUORVEL-Messenger", false},
      {"C:\\Users\\anna\\QUORVEL-Messenger2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsNameAllowed(c.path), c.allowed) << c.path;
  // The length of 24 is 7 characters up to the last separator plus 17 of the folder name. Without
  // it the string would end at the NUL as "C:\a" and be refused merely for its name, and the
  // embedded NUL would go untested.
  EXPECT_FALSE(windowsNameAllowed(std::string("C:\\a\0b\\QUORVEL-Messenger", 24)));
}

// What counts is whom an entry names and its plain form, not what it grants: a deny entry for the
// user passes, and one for another user fails. Trustees may appear as SY and BA or as full SIDs. A
// missing or empty DACL, object entries, GUID fields, a wrong number of fields and leftover text
// are all refused.
TEST(WindowsProfileDacl, OnlyPlainEntriesForTheAllowedTrustees) {
  struct Case {
    std::string sddl;
    bool allowed;
  } cases[] = {
      {"O:" + kUser + "D:" + kProtective, true},
      {"D:AI(A;ID;FA;;;" + kUser + ")(A;ID;FA;;;SY)(A;ID;FA;;;BA)", true},
      {"D:PAIAR(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)", true},
      {"D:(D;;FA;;;" + kUser + ")(A;ID;FA;;;SY)", true},  // a deny entry for the user
      {"D:(A;;FA;;;SY)S:(AU;SA;FA;;;WD)", true},           // the SACL part is not examined
      {"O:BAD:(A;;FA;;;BA)", true},
      {"D:AI(A;ID;FA;;;" + kUser + ")(A;OICIID;0x1200a9;;;BU)", false},  // Users inherited
      {"D:(A;OICI;0x1200a9;;;WD)", false},                               // Everyone, as wine shows it
      {"D:(D;;FA;;;" + kOther + ")", false},  // even a deny entry for someone else
      {"D:(A;;FA;;;sy)", false},
      {"D:P", false},  // an empty DACL
      {"D:", false},
      {"O:SYG:SY", false},  // no DACL part
      {"", false},
      {"D:(OA;;FA;bf967a86-0de6-11d0-a285-00aa003049e2;;SY)", false},
      {"D:(A;;FA;bf967a86-0de6-11d0-a285-00aa003049e2;;SY)", false},
      {"D:(A;;FA;;bf967a86-0de6-11d0-a285-00aa003049e2;SY)", false},
      {"D:(AU;;FA;;;SY)", false},
      {"D:(A;;FA;;SY)", false},
      {"D:(A;;FA;;;SY;)", false},
      {"D:PX(A;;FA;;;SY)", false},
      {"D:(A;;FA;;;SY)junk", false},
      {"D:((A;;FA;;;SY)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(daclTextAllowed(c.sddl, allowedTrustees(kUser)), c.allowed) << c.sddl;
}

class WindowsProfileGuard : public TempFolderTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone. The wrapper stops here
    // too, so that no profile path is built on a root folder that was not made.
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    profile_ = root_ + "/QUORVEL-Messenger";
    std::filesystem::create_directory(profile_);
  }

  std::string at(const std::string& name) const { return profile_ + "/" + name; }
  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // disk when the guard next looks.
  void makeFile(const std::string& name) { std::ofstream(at(name)) << "x"; }
  void makeFolder(const std::string& name) { std::filesystem::create_directory(at(name)); }

  // A profile as a first start leaves it: the protective DACL on the folder,
  // a key and a folder with a file that inherit it.
  void makeProfile() {
    // The guard has to run while the folder is still empty, because that is when it writes the
    // DACL. Files made first would turn this into the refusal tested further down.
    ASSERT_TRUE(guardProfile(layer_, profile_));
    makeFile("identity");
    makeFolder("direct");
    makeFile("direct/contacts.json");
  }

  std::string profile_;
  // Built anew for each test, so the count of DACL writes starts at zero and nothing placed by one
  // test reaches another.
  StandInSecurity layer_{kUser};
};

TEST_F(WindowsProfileGuard, EmptyFolderGetsTheProtectiveDaclThatEverythingInherits) {
  ASSERT_TRUE(guardProfile(layer_, profile_));
  EXPECT_EQ(layer_.daclWrites(), 1);
  EXPECT_EQ(layer_.descriptor(profile_, true)->sddl, "O:" + kUser + "D:" + kProtective);

  makeFile("identity");
  makeFolder("direct");
  makeFile("direct/contacts.json");
  EXPECT_TRUE(guardProfile(layer_, profile_));
  EXPECT_EQ(layer_.daclWrites(), 1);  // a non-empty folder is only examined
  // The file lies two levels down and still shows the three trustees. Its entries carry ID for
  // inherited but no OICI, as a file has nothing below it to pass them on to.
  EXPECT_EQ(layer_.descriptor(at("direct/contacts.json"), true)->sddl,
            "O:" + kUser + "D:AI(A;ID;FA;;;" + kUser + ")(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
}

// The guard does not repair a folder that already holds something: it reports the fault and leaves
// the DACL as it was. Rewriting it could hide that others had access to the files before.
TEST_F(WindowsProfileGuard, NonEmptyFolderWithAForeignEntryIsRefusedAndLeftAlone) {
  makeFile("identity");
  EXPECT_FALSE(guardProfile(layer_, profile_));  // below no DACL: Everyone may read
  Placed inherited{kUser, Placed::Dacl::text, "AI(A;OICIID;FA;;;" + kUser + ")(A;OICIID;0x1200a9;;;BU)"};
  layer_.place(profile_, inherited);
  auto result = guardProfile(layer_, profile_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kProfileFault);
  EXPECT_EQ(layer_.daclWrites(), 0);
  // The descriptor reads back exactly as placed, which also rules out a change that the write
  // count would miss.
  EXPECT_EQ(layer_.descriptor(profile_, true)->sddl, "O:" + kUser + "D:" + inherited.daclText);
}

TEST_F(WindowsProfileGuard, EveryEntryMustBeOwnedAndReachableByTheAllowedTrusteesOnly) {
  makeProfile();
  struct Case {
    const char* what;
    Placed placed;
    bool allowed;
  } cases[] = {
      {"extra deny for the user", {kUser, Placed::Dacl::text, "(D;OICI;FA;;;" + kUser + ")(A;OICIID;FA;;;SY)"}, true},
      {"owned by the administrators", {"S-1-5-32-544", Placed::Dacl::text, "(A;OICI;FA;;;BA)"}, true},
      {"owned by the system", {"S-1-5-18", Placed::Dacl::text, "(A;OICI;FA;;;SY)"}, true},
      {"entry for another user", {kUser, Placed::Dacl::text, "(A;ID;FA;;;SY)(A;;FR;;;" + kOther + ")"}, false},
      {"entry for Users", {kUser, Placed::Dacl::text, "(A;;FR;;;BU)"}, false},
      {"NULL DACL", {kUser, Placed::Dacl::null, ""}, false},
      {"no DACL", {kUser, Placed::Dacl::absent, ""}, false},
      {"empty DACL", {kUser, Placed::Dacl::text, "P"}, false},
      {"object entry", {kUser, Placed::Dacl::text, "(OA;;FA;bf967a86-0de6-11d0-a285-00aa003049e2;;SY)"}, false},
      {"owned by another user", {kOther, Placed::Dacl::text, "(A;;FA;;;" + kUser + ")"}, false},
      {"no owner", {std::nullopt, Placed::Dacl::text, "(A;;FA;;;" + kUser + ")"}, false},
  };
  // A file at the top, a folder and a file inside that folder: a walk that skipped folders
  // themselves or stopped after the first level would let one of the three through.
  for (const char* name : {"identity", "direct", "direct/contacts.json"}) {
    for (const Case& c : cases) {
      // Each case changes a copy of the layer, so one bad entry cannot cause the refusal of the
      // next case.
      StandInSecurity layer = layer_;
      layer.place(at(name), c.placed);
      EXPECT_EQ(static_cast<bool>(guardProfile(layer, profile_)), c.allowed) << name << ": " << c.what;
    }
  }
  // The folder's own owner, with the protective DACL kept.
  struct Owner {
    std::optional<std::string> sid;
    bool allowed;
  } owners[] = {{kUser, true}, {"S-1-5-32-544", true}, {"S-1-5-18", true}, {kOther, false}, {std::nullopt, false}};
  for (const Owner& owner : owners) {
    StandInSecurity layer = layer_;
    // The DACL stays the good one, so the owner alone decides the result. User, administrators and
    // system pass; another user or no owner at all is refused.
    layer.place(profile_, Placed{owner.sid, Placed::Dacl::text, kProtective});
    EXPECT_EQ(static_cast<bool>(guardProfile(layer, profile_)), owner.allowed) << owner.sid.value_or("none");
  }
  // The untouched layer still passes, which shows that the refusals above came from what was
  // placed and not from the profile itself.
  EXPECT_TRUE(guardProfile(layer_, profile_));
}

TEST_F(WindowsProfileGuard, LinksReparsePointsAndOtherEntriesAreRefusedAnywhere) {
  makeProfile();
  // The lambda gives true when the guard refuses. The layer is a copy, but the folder on disk is
  // shared, so a change that creates a link or pipe has to be undone before the next one.
  auto refusedWith = [this](auto change) {
    StandInSecurity layer = layer_;
    change(layer);
    return !guardProfile(layer, profile_);
  };
  // The link leads to the parent of the profile, so a walk that followed it would come back to the
  // profile again.
  EXPECT_TRUE(refusedWith([&](StandInSecurity&) { std::filesystem::create_symlink(root_, at("link")); }));
  std::filesystem::remove(at("link"));
  EXPECT_TRUE(refusedWith([&](StandInSecurity&) { ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0); }));
  std::filesystem::remove(at("pipe"));
  // Junctions and mount points: a folder or file that the listing reports as
  // plain but whose attributes carry the reparse point bit.
  for (const char* name : {"direct", "identity", "direct/contacts.json"}) {
    EXPECT_TRUE(refusedWith([&](StandInSecurity& layer) {
      layer.setAttributes(at(name), kAttributeReparsePoint | kAttributeDirectory);
    })) << name;
  }
  EXPECT_TRUE(refusedWith([&](StandInSecurity& layer) {
    layer.setAttributes(profile_, kAttributeReparsePoint | kAttributeDirectory);
  }));
  // A descriptor that cannot be read counts as a refusal, for an entry deep inside as well as for
  // the folder itself.
  EXPECT_TRUE(refusedWith([&](StandInSecurity& layer) { layer.failReads(at("direct/contacts.json")); }));
  EXPECT_TRUE(refusedWith([&](StandInSecurity& layer) { layer.failReads(profile_); }));
  EXPECT_TRUE(guardProfile(layer_, profile_));
}

TEST_F(WindowsProfileGuard, RefusesAFolderThatIsALinkOrMissingAndAnUnreadableToken) {
  std::string real = root_ + "/real";
  std::filesystem::create_directory(real);
  std::filesystem::remove(profile_);
  EXPECT_FALSE(guardProfile(layer_, profile_));
  std::filesystem::create_directory_symlink(real, profile_);
  EXPECT_FALSE(guardProfile(layer_, profile_));
  // Still zero after the link case: the target is a real, empty folder, and a guard that looked
  // through the link would have written a DACL to it.
  EXPECT_EQ(layer_.daclWrites(), 0);
  std::filesystem::remove(profile_);
  std::filesystem::create_directory(profile_);
  // The profile is a real, empty folder again at this point, so the layer without a user is what
  // has to cause the refusal.
  StandInSecurity noToken{""};
  EXPECT_FALSE(guardProfile(noToken, profile_));
  EXPECT_EQ(noToken.daclWrites(), 0);
}

TEST_F(WindowsProfileGuard, WalkLimitCountsTheFolderItself) {
  ASSERT_TRUE(guardProfile(layer_, profile_));
  // Counting from 1 makes kWalkLimit - 1 files; with the folder itself the walk meets exactly
  // kWalkLimit entries. A limit of 5, for example, would leave room for 4 files.
  for (unsigned long i = 1; i < kWalkLimit; ++i) {
    int fd = ::open(at(std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(guardProfile(layer_, profile_));
  makeFolder("sub");
  EXPECT_FALSE(guardProfile(layer_, profile_));
  // Removing one file makes up for the new folder and brings the total back to the limit. The next
  // file lies inside "sub" and is refused again, so the count runs over the whole tree and not per
  // folder.
  ASSERT_EQ(::unlink(at("1").c_str()), 0);
  EXPECT_TRUE(guardProfile(layer_, profile_));
  makeFile("sub/deep");
  EXPECT_FALSE(guardProfile(layer_, profile_));
}

}  // namespace
}  // namespace quorvel::profile
