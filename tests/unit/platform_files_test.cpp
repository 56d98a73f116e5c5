// The file layer of the platform module: private creation modes, exclusive
// and temporary files, lookups, reads and listings that never follow links,
// renames, hard links and removal of whole trees, the configuration folder
// and path joining.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/files.hpp"
#include "temp_folder.hpp"

namespace quorvel::platform {
namespace {

class FilesTest : public TempFolderTest {
 protected:
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  // Uses lstat, so a link reports its own mode, and masks off the file type while keeping the
  // permission, set-id and sticky bits.
  static mode_t modeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
};

// Sets the umask for one scope: creation modes must not depend on it beyond
// the bits it removes.
struct UmaskScope {
  // The umask belongs to the whole process, so the old value is kept and put back even when a
  // failed ASSERT leaves the test early.
  mode_t previous;
  explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous); }
};

TEST_F(FilesTest, CreatesPrivateFoldersAndFilesExclusively) {
  // With a mask of 0 nothing is removed, so the modes 0700 and 0600 seen below come from the calls
  // themselves.
  UmaskScope open(0);
  std::string nested = at("a/b/c");
  ASSERT_TRUE(makeDirectories(nested));
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(at(folder)), 0700u) << folder;
  EXPECT_TRUE(makeDirectories(nested));  // existing is fine
  writeText(at("file"), "x");
  EXPECT_FALSE(makeDirectories(at("file/sub")));
  EXPECT_EQ(makeDirectory(at("a")), Made::exists);
  EXPECT_EQ(makeDirectory(at("d")), Made::created);
  EXPECT_EQ(modeOf(at("d")), 0700u);

  // The same folder and prefix are used twice, so the two paths can differ only in the part added
  // after the prefix.
  auto first = createTemporary(root_, ".new-key-");
  auto second = createTemporary(root_, ".new-key-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->path.rfind(root_ + "/.new-key-", 0), 0u);
  EXPECT_GT(first->path.size(), (root_ + "/.new-key-").size());
  EXPECT_EQ(modeOf(first->path), 0600u);
  EXPECT_TRUE(first->file.writeAll(asBytes("seed")));
  EXPECT_TRUE(first->file.flush());
  EXPECT_TRUE(first->file.close());
  EXPECT_FALSE(first->file.valid());
  EXPECT_EQ(readFile(first->path, 100).bytes, "seed");

  auto folder = createTemporaryDirectory(root_, ".direct-");
  ASSERT_TRUE(folder);
  EXPECT_EQ(modeOf(*folder), 0700u);

  // An existing name, a dangling link among them, is never opened.
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  EXPECT_EQ(createExclusive(first->path).status, Created::exists);
  EXPECT_EQ(createExclusive(at("dangling")).status, Created::exists);
  // Shows that the attempt on the dangling link did not create the link's target.
  EXPECT_EQ(lookup(at("nowhere")).found, Found::missing);
  // A missing parent folder must be told apart from a name already taken.
  EXPECT_EQ(createExclusive(at("missing/x")).status, Created::failed);
}

TEST_F(FilesTest, LooksUpAndReadsWithoutFollowingLinks) {
  writeText(at("small"), "12345");
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(at("small").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    Found found;
    EntryType type;
    ReadStatus read;
  } cases[] = {
      {"small", Found::yes, EntryType::regular, ReadStatus::ok},
      {"folder", Found::yes, EntryType::directory, ReadStatus::notRegular},
      {"link", Found::yes, EntryType::symlink, ReadStatus::notRegular},
      // A named pipe must be refused without waiting for a writer.
      {"pipe", Found::yes, EntryType::other, ReadStatus::notRegular},
      {"missing", Found::missing, EntryType::other, ReadStatus::missing},
  };
  // The type is compared only for entries that were found, so the type in the "missing" row has no
  // effect.
  for (const Case& c : cases) {
    Entry entry = lookup(at(c.name));
    EXPECT_EQ(entry.found, c.found) << c.name;
    if (c.found == Found::yes) EXPECT_EQ(entry.type, c.type) << c.name;
    EXPECT_EQ(readFile(at(c.name), 100).status, c.read) << c.name;
  }
  EXPECT_EQ(lookup(at("small")).size, 5u);
  // The limit is inclusive: the five bytes fit a limit of 5, while a limit of 4 gives tooLarge
  // instead of a shortened text.
  EXPECT_EQ(readFile(at("small"), 5).bytes, "12345");
  EXPECT_EQ(readFile(at("small"), 4).status, ReadStatus::tooLarge);
  writeText(at("empty"), "");
  ReadFile empty = readFile(at("empty"), 0);
  EXPECT_EQ(empty.status, ReadStatus::ok);
  EXPECT_EQ(empty.bytes, "");
}

TEST_F(FilesTest, ListsInByteOrderWithTypes) {
  // Expected order follows byte values: B is 0x42, _ is 0x5f, a is 0x61 and 0xc3 comes last. That
  // needs unsigned comparison, as a signed char would put 0xc3 first.
  for (const char* name : {"b", "B", "a", "\xc3\xa4", "_"}) writeText(at(name), "");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  // The relative target resolves from the link's own folder, so the link leads to a real directory
  // and the refusal to list it below is not just a dangling link.
  ASSERT_EQ(::symlink("dir", at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  auto entries = listDirectory(root_);
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, EntryType>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  std::vector<std::pair<std::string, EntryType>> expected = {
      {"B", EntryType::regular},   {"_", EntryType::regular},         {"a", EntryType::regular},
      {"b", EntryType::regular},   {"dir", EntryType::directory},     {"link", EntryType::symlink},
      {"pipe", EntryType::other},  {"\xc3\xa4", EntryType::regular},
  };
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(listDirectory(at("link")));  // a link to a folder is not entered
  EXPECT_FALSE(listDirectory(at("missing")));
  EXPECT_FALSE(listDirectory(at("b")));
}

TEST_F(FilesTest, LinksRenamesAndRemoves) {
  writeText(at("one"), "1");
  writeText(at("two"), "2");
  EXPECT_EQ(hardLink(at("one"), at("three")), Linked::linked);
  EXPECT_EQ(hardLink(at("two"), at("three")), Linked::exists);
  // The refused second link must leave the name with its first content, "1" and not "2".
  EXPECT_EQ(readFile(at("three"), 10).bytes, "1");
  EXPECT_EQ(hardLink(at("missing"), at("four")), Linked::failed);

  // The target already exists here; its old content "1" must give way to "2", and the source name
  // must be gone.
  EXPECT_TRUE(renameReplace(at("two"), at("one")));
  EXPECT_EQ(readFile(at("one"), 10).bytes, "2");
  EXPECT_EQ(lookup(at("two")).found, Found::missing);

  EXPECT_EQ(removeFile(at("three")), Removed::removed);
  EXPECT_EQ(removeFile(at("three")), Removed::missing);
  EXPECT_TRUE(syncDirectory(root_));
  EXPECT_FALSE(syncDirectory(at("missing")));
}

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
  // This folder lies beside the tree and is reachable from it only through the two links, one to
  // the folder and one to the file. If removal followed either, "keep" would be lost.
  ASSERT_TRUE(makeDirectories(at("outside")));
  writeText(at("outside/keep"), "k");
  ASSERT_TRUE(makeDirectories(at("tree/a/b")));
  writeText(at("tree/a/b/file"), "f");
  ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/a/out").c_str()), 0);
  ASSERT_EQ(::symlink(at("outside/keep").c_str(), at("tree/keep").c_str()), 0);

  EXPECT_TRUE(removeTree(at("tree")));
  EXPECT_EQ(lookup(at("tree")).found, Found::missing);
  EXPECT_EQ(readFile(at("outside/keep"), 10).bytes, "k");
  EXPECT_TRUE(removeTree(at("tree")));  // nothing left to remove

  // A link given as the tree itself is removed, not its target.
  ASSERT_EQ(::symlink(at("outside").c_str(), at("linked").c_str()), 0);
  EXPECT_TRUE(removeTree(at("linked")));
  EXPECT_EQ(readFile(at("outside/keep"), 10).bytes, "k");
}

// Below an anchored folder no call goes through a link or climbs out by
// "..", whichever call it is; the same path without the anchor is the plain
// call.
TEST_F(FilesTest, AnchoredPathsStayInTheirFolder) {
  ASSERT_TRUE(makeDirectories(at("outside/sub")));
  writeText(at("outside/file"), "x");
  ASSERT_TRUE(makeDirectories(at("profile")));
  ASSERT_EQ(::symlink(at("outside").c_str(), at("profile/link").c_str()), 0);
  // Numbers the names created in each of the four passes. Both ways lead to the same outside
  // folder, so a reused name would fail as already existing, and an anchored refusal would prove
  // nothing.
  int made = 0;
  for (const std::string& way : {at("profile/link"), at("profile/../outside")}) {
    SCOPED_TRACE(way);
    // Declared per way, so it is empty in the first pass, set in the second and destroyed before
    // the next way starts. The order false, true matters: the unanchored pass shows that the path
    // works at all, so the anchored failure is due to the anchor.
    std::optional<FolderAnchor> anchor;
    for (bool anchored : {false, true}) {
      if (anchored) anchor.emplace(at("profile"));
      std::string fresh = std::to_string(++made);
      EXPECT_EQ(lookup(way + "/file").found == Found::yes, !anchored);
      EXPECT_EQ(readFile(way + "/file", 10).status == ReadStatus::ok, !anchored);
      EXPECT_EQ(listDirectory(way + "/sub").has_value(), !anchored);
      EXPECT_EQ(makeDirectory(way + "/made-" + fresh) == Made::created, !anchored);
      EXPECT_EQ(createExclusive(way + "/new-" + fresh).status == Created::created, !anchored);
      // Renaming the file onto itself leaves it in place, so the later passes and the last check
      // of the test still find it.
      EXPECT_EQ(renameReplace(way + "/file", way + "/file"), !anchored);
    }
  }
  // What lies below the anchored folder itself is reached as before.
  FolderAnchor anchor(at("profile"));
  ASSERT_TRUE(anchor.valid());
  EXPECT_EQ(makeDirectory(at("profile/own")), Made::created);
  EXPECT_TRUE(replaceFile(at("profile/own"), ".t-", at("profile/own/file"), asBytes(std::string_view("y")), true));
  EXPECT_EQ(readFile(at("profile/own/file"), 10).bytes, "y");
  EXPECT_EQ(lookup(at("profile")).type, EntryType::directory);
  // Exactly one entry means that no temporary file with the ".t-" prefix was left beside the
  // replaced one.
  EXPECT_EQ(listDirectory(at("profile/own"))->size(), 1u);
  EXPECT_TRUE(removeTree(at("profile/own")));
  // The anchor is still in force here, yet a path that does not start in the anchored folder works
  // as a plain call.
  EXPECT_EQ(lookup(at("outside/file")).found, Found::yes);
}

TEST(ConfigFolder, FollowsXdgThenHome) {
  // The environment is shared by the whole process, so both variables are saved first. The values
  // are copied into strings because setenv can invalidate what getenv returned, and nullopt keeps
  // unset apart from empty.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}};
  for (Saved& s : saved)
    if (const char* v = std::getenv(s.name)) s.value = v;

  // An absolute XDG_CONFIG_HOME wins even without HOME; a relative or empty one counts as unset.
  // HOME then gets "/.config" added without doubling a trailing slash, so "/home/u/" gives
  // "/home/u/.config". An empty HOME gives no folder.
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"relative", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u/", "/home/u/.config"},
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"/x/config", nullptr, "/x/config"},
  };
  for (const Case& c : cases) {
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1); else ::unsetenv("XDG_CONFIG_HOME");
    if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
    // A failed EXPECT lets the test go on, so the restoring loop below still runs; an ASSERT would
    // return before it.
    EXPECT_EQ(configFolder(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  for (const Saved& s : saved) {
    if (s.value) ::setenv(s.name, s.value->c_str(), 1); else ::unsetenv(s.name);
  }
}

// An empty folder adds no separator, since "/b" would turn a relative name into one below the
// root.
TEST(JoinPath, AddsOneSeparator) {
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
}

}  // namespace
}  // namespace quorvel::platform
