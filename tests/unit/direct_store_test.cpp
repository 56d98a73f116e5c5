// The direct message store: saves that repeat by ID and hash, the limits of
// a thread, leftovers of a killed process, links planted while running, the
// atomic write and the duration reader.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "direct/peer.hpp"
#include "direct/store.hpp"
#include "direct_peer_fixture.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

class DirectStoreTest : public DirectPeerTest {};

TEST_F(DirectStoreTest, SaveIsIdempotentByIdAndHash) {
  open();
  const std::string a = deviceId('a');
  auto first = peer_->save(a, true, false, text(hexId(1), "Hallo", 100));
  ASSERT_TRUE(first.outcome);
  std::string record = thread(a) + "/o_" + hexId(1) + "/message.json";
  std::string stored = readText(record);
  EXPECT_EQ(stored, R"({"sequence":1,"message":{"id":")" + hexId(1) +
                        R"(","kind":"text","text":"Hallo","created":100,"mime":"","duration_ms":0,"data":""},)" +
                        R"("mine":true,"delivered":false,"hash":")" + directHash(text(hexId(1), "Hallo", 100)) +
                        "\"}");

  // A repeat of a sent message keeps the first time and writes nothing.
  ino_t before = inodeOf(record);
  auto again = peer_->save(a, true, false, text(hexId(1), "Hallo", 200));
  ASSERT_TRUE(again.outcome);
  EXPECT_EQ(again.message.Created, 100);
  EXPECT_EQ(inodeOf(record), before);
  // Delivered only turns the flag.
  ASSERT_TRUE(peer_->save(a, true, true, again.message).outcome);
  EXPECT_NE(readText(record).find(R"("delivered":true)"), std::string::npos);
  EXPECT_EQ(peer_->save(a, true, false, text(hexId(1), "Hallo!")).outcome.error().message, kTokenTaken);

  // The same ID received is a record of its own; a received repeat must match exactly.
  ASSERT_TRUE(peer_->save(a, false, true, text(hexId(1), "Hallo", 100)).outcome);
  ASSERT_TRUE(peer_->save(a, false, true, text(hexId(1), "Hallo", 100)).outcome);
  EXPECT_EQ(peer_->save(a, false, true, text(hexId(1), "Hallo", 101)).outcome.error().message, kTokenTaken);
  EXPECT_NE(readText(thread(a) + "/i_" + hexId(1) + "/message.json").find(R"("sequence":2)"), std::string::npos);

  // An invalid message under a stored ID is refused as invalid, not as taken.
  EXPECT_EQ(peer_->save(a, true, true, text(hexId(1), " \n")).outcome.error().message,
            "Die Textnachricht ist ungültig.");

  // An invalid message or contact ID stores nothing, not even a thread folder.
  EXPECT_EQ(peer_->save(a, true, false, text("nothex", "x")).outcome.error().message, "Die Nachricht ist ungültig.");
  EXPECT_EQ(peer_->save(deviceId('b'), false, true, text(hexId(3), "")).outcome.error().message,
            "Die Textnachricht ist ungültig.");
  EXPECT_FALSE(std::filesystem::exists(thread(deviceId('b'))));
  EXPECT_EQ(peer_->save("../../x", true, false, text(hexId(2), "x")).outcome.error().message,
            "Die Gerätekennung muss genau 43 Zeichen enthalten.");
}

// Every successful save reports the hash of the message it returns, which
// the sender checks the receipt against and the receiver puts into it.
// Small clips and long ones, whose hash and decoding run side by side.
TEST_F(DirectStoreTest, SavesReportTheHashOfWhatTheyStored) {
  open();
  for (std::size_t size : {3000, 100'000}) {
    const std::string a = deviceId(size > 3000 ? 'b' : 'a');
    const directWire clip = audio(hexId(7), size);
    auto sent = peer_->save(a, true, false, clip);
    ASSERT_TRUE(sent.outcome);
    EXPECT_EQ(sent.hash, directHash(clip));
    std::string record = thread(a) + "/o_" + hexId(7) + "/message.json";
    EXPECT_NE(readText(record).find(R"("delivered":false)"), std::string::npos);
    EXPECT_EQ(base64::encodeStd(readText(thread(a) + "/o_" + hexId(7) + "/media")), clip.Data);

    auto marked = peer_->saveDelivered(a, sent.message, sent.hash);
    ASSERT_TRUE(marked.outcome);
    EXPECT_EQ(marked.hash, sent.hash);
    EXPECT_EQ(marked.message, clip);
    EXPECT_NE(readText(record).find(R"("delivered":true)"), std::string::npos);

    // The receiver gets the hash without the clip's text; the clip is stored
    // whole, and a repeat is recognised.
    for (int round = 0; round < 2; ++round) {
      auto received = peer_->saveReceived(a, clip);
      ASSERT_TRUE(received.outcome) << round;
      EXPECT_EQ(received.hash, directHash(clip));
      EXPECT_EQ(received.message.ID, clip.ID);
      EXPECT_TRUE(received.message.Data.empty());
    }
    EXPECT_EQ(base64::encodeStd(readText(thread(a) + "/i_" + hexId(7) + "/media")), clip.Data);
    directWire changed = clip;
    changed.Duration = 2000;
    EXPECT_EQ(peer_->saveReceived(a, changed).outcome.error().message, kTokenTaken);
    changed.Duration = 0;
    EXPECT_EQ(peer_->saveReceived(a, changed).outcome.error().message,
              "Aufnahmen dürfen höchstens 42 Sekunden und 5,2 MB umfassen.");
    changed = audio(hexId(8), size);
    changed.MIME = "video/webm";
    EXPECT_EQ(peer_->saveReceived(a, changed).outcome.error().message,
              "Bitte eine passende WebM- oder MP4-Aufnahme verwenden.");
  }
}

TEST_F(DirectStoreTest, ThreadLimits) {
  open();
  const std::string a = deviceId('a');
  ASSERT_EQ(peer_->folder(a).value(), thread(a));
  for (int i = 0; i < 255; ++i) ASSERT_EQ(::mkdir((thread(a) + "/i_" + hexId(1000 + i)).c_str(), 0700), 0);
  // Leftovers of an interrupted save never count, a large one neither, and
  // the next new record clears them away.
  ASSERT_EQ(::mkdir((thread(a) + "/.pending-0011").c_str(), 0700), 0);
  writeText(thread(a) + "/.pending-0011/media", "");
  ASSERT_EQ(::truncate((thread(a) + "/.pending-0011/media").c_str(), off_t{1} << 30), 0);
  writeText(thread(a) + "/.direct-0011", "x");
  ASSERT_TRUE(peer_->save(a, true, false, text(hexId(1), "x")).outcome);
  EXPECT_NE(readText(thread(a) + "/o_" + hexId(1) + "/message.json").find(R"("sequence":256)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(thread(a) + "/.pending-0011"));
  EXPECT_FALSE(std::filesystem::exists(thread(a) + "/.direct-0011"));
  // The refusal is marked as one for lack of room and carries the hash, for
  // the receiver's answer to the sender.
  auto full = peer_->saveReceived(a, text(hexId(2), "x"));
  EXPECT_EQ(full.outcome.error().message, kFull);
  EXPECT_TRUE(full.full);
  EXPECT_EQ(full.hash, directHash(text(hexId(2), "x")));
  EXPECT_FALSE(peer_->saveReceived(a, text(hexId(2), "\r")).full);
  // A repeat of a stored message still succeeds in a full thread.
  EXPECT_TRUE(peer_->save(a, true, true, text(hexId(1), "x")).outcome);

  // Clip bytes: exactly the limit passes, one byte more does not.
  const std::string b = deviceId('b');
  ASSERT_TRUE(peer_->folder(b));
  std::string old = thread(b) + "/i_" + hexId(7);
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  const std::size_t clip = 1000;
  writeText(old + "/media", "");
  ASSERT_EQ(::truncate((old + "/media").c_str(), static_cast<off_t>(kDirectMaxThreadClipBytes - clip)), 0);
  auto over = peer_->save(b, false, true, audio(hexId(8), clip + 1));
  ASSERT_FALSE(over.outcome);
  EXPECT_EQ(over.outcome.error().message, kFull);
  EXPECT_TRUE(over.full);
  EXPECT_TRUE(peer_->save(b, false, true, audio(hexId(8), clip)).outcome);
  // A damaged entry costs at most its own place: a record name that is a
  // file, a "media" that is a folder or a named pipe.
  std::filesystem::remove(old + "/media");
  ASSERT_EQ(::mkdir((old + "/media").c_str(), 0700), 0);
  writeText(thread(b) + "/i_" + hexId(10), "");
  std::string piped = thread(b) + "/i_" + hexId(11);
  ASSERT_EQ(::mkdir(piped.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((piped + "/media").c_str(), 0600), 0);
  EXPECT_TRUE(peer_->save(b, false, true, text(hexId(9), "x")).outcome);
  EXPECT_NE(readText(thread(b) + "/i_" + hexId(9) + "/message.json").find(R"("sequence":4)"), std::string::npos);
}

// What a killed process left behind: temporary files of the direct folder and
// ".pending-" folders of the threads go at the next start; a temporary file
// in a record folder goes when that record is next rewritten.
TEST_F(DirectStoreTest, LeftoversOfAKilledProcessAreRemoved) {
  const std::string a = deviceId('a');
  open();
  ASSERT_TRUE(peer_->save(a, true, false, text(hexId(1), "x")).outcome);
  std::string record = thread(a) + "/o_" + hexId(1);
  peer_.reset();
  const std::string planted[] = {direct(".direct-c0ffee"), thread(a) + "/.direct-1", thread(a) + "/.pending-2"};
  for (const auto& path : planted) writeText(path, "halb");
  ASSERT_EQ(::mkdir((thread(a) + "/.pending-3").c_str(), 0700), 0);
  writeText(thread(a) + "/.pending-3/message.json", "{}");
  writeText(record + "/.direct-4", "halb");

  open();
  for (const auto& path : planted) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_FALSE(std::filesystem::exists(thread(a) + "/.pending-3"));
  EXPECT_TRUE(std::filesystem::exists(record + "/message.json"));
  EXPECT_TRUE(std::filesystem::exists(record + "/.direct-4"));
  ASSERT_TRUE(peer_->save(a, true, true, text(hexId(1), "x")).outcome);
  EXPECT_FALSE(std::filesystem::exists(record + "/.direct-4"));
  EXPECT_NE(readText(record + "/message.json").find(R"("delivered":true)"), std::string::npos);
}

// With the profile anchored as at start, a link put in place of a folder of
// the profile while running leads nowhere: the save is refused and nothing
// lands where the link points. The profile folder itself moved away and
// replaced by a link keeps receiving into the folder it was.
TEST_F(DirectStoreTest, LinksPlantedWhileRunningAreNotFollowed) {
  const std::string a = deviceId('a');
  platform::FolderAnchor anchor(profile_);
  ASSERT_TRUE(anchor.valid());
  open();
  ASSERT_TRUE(peer_->save(a, false, true, text(hexId(1), "x")).outcome);
  auto holds = [](const std::string& folder, const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.path().filename() == name) return true;
    return false;
  };
  int n = 2;
  for (const std::string& planted : {direct(), direct("threads"), thread(a)}) {
    std::string outside = root_ + "/outside-" + std::to_string(n);
    std::filesystem::rename(planted, outside);
    std::filesystem::create_directory_symlink(outside, planted);
    EXPECT_EQ(peer_->save(a, false, true, text(hexId(n), "x")).outcome.error().message, kGeneral) << planted;
    EXPECT_FALSE(holds(outside, "i_" + hexId(n))) << planted;
    std::filesystem::remove(planted);
    std::filesystem::rename(outside, planted);
    EXPECT_TRUE(peer_->save(a, false, true, text(hexId(n), "x")).outcome) << planted;
    ++n;
  }

  std::string moved = root_ + "/moved", outside = root_ + "/outside";
  std::filesystem::create_directories(outside + "/direct/threads/" + a);
  std::filesystem::rename(profile_, moved);
  std::filesystem::create_directory_symlink(outside, profile_);
  EXPECT_TRUE(peer_->save(a, false, true, text(hexId(n), "x")).outcome);
  EXPECT_FALSE(holds(outside, "i_" + hexId(n)));
  EXPECT_TRUE(holds(moved, "i_" + hexId(n)));
  peer_.reset();
}

TEST(DirectStore, DurationValues) {
  struct Case {
    std::string json;  // empty: absent
    std::int64_t value;
    bool ok;
  } cases[] = {
      {"", 0, true},      {"null", 0, true},      {"0", 0, true},        {"42000", 42000, true},
      {"1000.0", 1000, true}, {"42000.5", 0, false}, {"-1", 0, false},  {"42001", 0, false},
      {"\"1000\"", 0, false}, {"true", 0, false},  {"[]", 0, false},     {"{}", 0, false},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> value;
    if (!c.json.empty()) value = json::parseGeneric(c.json).value();
    auto [number, ok] = directInteger(value ? &*value : nullptr);
    EXPECT_EQ(ok, c.ok) << c.json;
    EXPECT_EQ(number, c.value) << c.json;
  }
}

// The store's file writes in a plain temporary folder.
using DirectStoreFiles = TempFolderTest;

TEST_F(DirectStoreFiles, AtomicWriteReplacesWholeOrLeavesTheOld) {
  std::string target = root_ + "/file";
  ASSERT_TRUE(directAtomic(target, "one"));
  ASSERT_TRUE(directAtomic(target, "two"));
  EXPECT_EQ(directRead(target, 3).value(), "two");
  EXPECT_FALSE(directRead(target, 2));
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A link at the target is not replaced, and nothing is left behind.
  ASSERT_EQ(::symlink(target.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_FALSE(directAtomic(root_ + "/link", "three"));
  EXPECT_FALSE(directRead(root_ + "/link", 100));
  EXPECT_FALSE(directAtomic(root_ + "/missing/file", "x"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace quorvel
