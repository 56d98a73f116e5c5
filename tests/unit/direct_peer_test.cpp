// The direct peer without the network: start-up with its contacts file, the
// action gate, contact changes, the message store and the thread listing.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "direct/checks.hpp"
#include "direct/peer.hpp"
#include "direct/store.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

const std::string kGeneral = "Die direkte Verbindung oder private Ablage ist nicht verfügbar.";
const std::string kContactsDamaged =
    "Die Datei „contacts.json“ im Ordner „direct“ des Profilordners ist beschädigt; bitte reparieren oder "
    "entfernen und das Programm neu starten.";
const std::string kFull = "Der private Verlauf dieses Kontakts ist voll.";
const std::string kTokenTaken = "Diese Vorgangskennung gehört bereits zu einer anderen Nachricht.";

std::string deviceId(char fill) {
  std::string id(43, fill);
  id.back() = 'A';
  return id;
}

std::string hexId(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

class DirectPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "direct-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    profile_ = root_ + "/QUORVEL-Messenger";
    ASSERT_EQ(::mkdir(profile_.c_str(), 0700), 0);
    auto key = crypto::Ed25519Key::generate();
    ASSERT_TRUE(key);
    key_.emplace(*key);
    self_ = directIdentity(key_->publicKey());
  }
  void TearDown() override {
    peer_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  directPeer& open() {
    peer_ = directPeer::newDirect(profile_, &*key_);
    return *peer_;
  }

  std::string direct(const std::string& name = "") const {
    return name.empty() ? profile_ + "/direct" : profile_ + "/direct/" + name;
  }
  std::string thread(const std::string& id) const { return direct("threads/" + id); }

  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static ino_t inodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_ino;
  }

  // The action's reply, or {"error": message}.
  json::Object call(const std::string& document) {
    auto parsed = json::parseGeneric(document);
    EXPECT_TRUE(parsed && parsed->is_object()) << document;
    auto reply = peer_->call(parsed->as_object());
    if (reply) return *reply;
    json::Object failed;
    failed["error"] = reply.error().message;
    return failed;
  }
  static std::string errorOf(const json::Object& reply) {
    auto found = reply.find("error");
    return found == reply.end() ? std::string() : std::string(found->value().as_string());
  }
  std::string addContact(const std::string& id, const std::string& label, const std::string& ip) {
    return errorOf(call(R"({"action":"direct_add","id":")" + id + R"(","label":")" + label + R"(","ip":")" + ip +
                        "\"}"));
  }

  static directWire text(const std::string& id, const std::string& body, std::int64_t created = 1766467200) {
    return directWire{id, "text", body, created, "", 0, ""};
  }
  static directWire audio(const std::string& id, std::size_t bytes) {
    std::string clip(bytes, 'x');
    clip.replace(0, 4, "\x1A\x45\xDF\xA3");
    clip.replace(8, 7, "\x42\x82\x84webm");
    return directWire{id, "audio", "", 1766467200, "audio/webm", 1000, base64::encodeStd(clip)};
  }

  std::string root_, profile_, self_;
  std::optional<crypto::Ed25519Key> key_;
  std::unique_ptr<directPeer> peer_;
};

TEST_F(DirectPeerTest, FreshProfileGivesAnEmptyUsableRoute) {
  open();
  EXPECT_FALSE(peer_->initError());
  struct stat info {};
  ASSERT_EQ(::lstat(direct("threads").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  auto state = call(R"({"action":"direct_state"})");
  EXPECT_EQ(json::write(state["contacts"]), "[]");
  EXPECT_EQ(state["listen"], json::Value(false));
  EXPECT_EQ(state["listen_ip"], json::Value(""));
  EXPECT_TRUE(state["ips"].is_array());
}

TEST_F(DirectPeerTest, ContactsFileIsCheckedAtStart) {
  const std::string a = deviceId('a'), b = deviceId('b');
  std::string many = "[";
  for (int i = 0; i < 65; ++i) {
    std::string id = base64::encodeUrl(std::string(31, 'q') + static_cast<char>(i));
    many += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","label":"x","ip":"10.0.0.1"})";
  }
  many += "]";
  auto entry = [](const std::string& id, const std::string& label, const std::string& ip) {
    return R"({"id":")" + id + R"(","label":")" + label + R"(","ip":")" + ip + "\"}";
  };
  struct Case {
    std::string content;
    bool usable;
    std::size_t contacts;
  } cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {" [" + entry(a, "Anna", "192.168.1.20") + "] ", true, 1},
      {R"([{"ID":")" + a + R"(","Label":"Anna","IP":"::1","note":1}])", true, 1},
      {"[" + entry(a, "", "10.0.0.1") + "]", true, 1},
      {many, false, 0},
      {"[" + entry(a, "Anna", "192.168.001.20") + "]", false, 0},
      {"[" + entry(a, "Anna", "::FFFF:192.168.1.20") + "]", false, 0},
      {"[" + entry(a, "Anna", "::ffff:192.168.1.20") + "]", false, 0},
      {"[" + entry(self_, "Ich", "10.0.0.1") + "]", false, 0},
      {"[" + entry(a, "Anna", "10.0.0.1") + "," + entry(a, "Anna", "10.0.0.2") + "]", false, 0},
      {"[" + entry(a, std::string(81, 'x'), "10.0.0.1") + "]", false, 0},
      {"[" + entry(a, "An\\nna", "10.0.0.1") + "]", false, 0},
      {"[" + entry(b.substr(1), "Bea", "10.0.0.1") + "]", false, 0},
      {"[" + entry(a, "Anna", "10.0.0.1") + "]" + std::string(131'072, ' '), false, 0},
      {"{}", false, 0},
      {"[1]", false, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(direct());
    ASSERT_EQ(::mkdir(direct().c_str(), 0700), 0);
    writeText(direct("contacts.json"), c.content);
    open();
    EXPECT_EQ(!peer_->initError(), c.usable) << c.content.substr(0, 200);
    auto state = call(R"({"action":"direct_state"})");
    if (c.usable) {
      EXPECT_EQ(state["contacts"].as_array().size(), c.contacts) << c.content;
    } else {
      // Every action names the file that stops the route.
      EXPECT_EQ(errorOf(state), kContactsDamaged);
      EXPECT_EQ(errorOf(call(R"({"action":"direct_remove","id":")" + a + "\"}")), kContactsDamaged);
    }
    EXPECT_EQ(readText(direct("contacts.json")), c.content) << "left untouched";
  }

  // A link is never followed, even to a good file.
  std::filesystem::remove_all(direct());
  ASSERT_EQ(::mkdir(direct().c_str(), 0700), 0);
  writeText(root_ + "/elsewhere.json", "[]");
  ASSERT_EQ(::symlink((root_ + "/elsewhere.json").c_str(), direct("contacts.json").c_str()), 0);
  open();
  EXPECT_TRUE(peer_->initError());
  EXPECT_EQ(errorOf(call(R"({"action":"direct_state"})")), kContactsDamaged);

  // Removed by hand, the file no longer stops the route at the next start.
  ASSERT_EQ(::unlink(direct("contacts.json").c_str()), 0);
  open();
  EXPECT_FALSE(peer_->initError());
}

TEST_F(DirectPeerTest, ProfileAndDirectFoldersMustBePlainFolders) {
  ASSERT_EQ(::symlink(profile_.c_str(), (root_ + "/linked").c_str()), 0);
  peer_ = directPeer::newDirect(root_ + "/linked", &*key_);
  EXPECT_TRUE(peer_->initError());
  peer_ = directPeer::newDirect("relative/path", &*key_);
  EXPECT_TRUE(peer_->initError());
  peer_ = directPeer::newDirect(profile_, nullptr);
  EXPECT_TRUE(peer_->initError());
  writeText(direct(), "not a folder");
  open();
  EXPECT_TRUE(peer_->initError());
  EXPECT_EQ(errorOf(call(R"({"action":"direct_state"})")), kGeneral);
}

TEST_F(DirectPeerTest, ActionGate) {
  open();
  const std::string refused = "Diese direkte Aktion ist nicht erlaubt.";
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {R"({"action":"direct_state"})", ""},
      {R"({"action":"direct_state","ip":""})", kGeneral},
      {R"({"action":"direct_thread","peer":"x","id":"y"})", kGeneral},
      {R"({"action":"direct_nothing"})", refused},
      {R"({"action":"direct_add","id":null})", kGeneral},
      {R"({"action":"direct_add","id":5})", kGeneral},
      {R"({"action":"direct_listen"})", kGeneral},
      {R"({"action":"direct_listen","ip":""})", ""},
      {R"({"action":"direct_send","peer":"x","duration_ms":{"a":1}})", "Das Gerät wurde nicht als Kontakt aufgenommen."},
      {R"({"action":"direct_send","peer":"x","mime":null})", kGeneral},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(call(c.request)), c.error) << c.request;
  json::Object notText;
  notText["action"] = 5;
  auto reply = peer_->call(notText);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, refused);
}

TEST_F(DirectPeerTest, ContactChanges) {
  open();
  const std::string a = deviceId('a'), b = deviceId('b'), c = deviceId('c');
  EXPECT_EQ(addContact(b, " Bea ", "2001:0DB8::5"), "");
  EXPECT_EQ(addContact(a, "Anna <&>", "::ffff:192.168.1.20"), "");
  EXPECT_EQ(readText(direct("contacts.json")),
            R"([{"id":")" + a + R"(","label":"Anna \u003c\u0026\u003e","ip":"192.168.1.20"},)" + R"({"id":")" + b +
                R"(","label":"Bea","ip":"2001:db8::5"}])");

  // The same contact again (after trimming and normalising) changes nothing.
  ino_t before = inodeOf(direct("contacts.json"));
  EXPECT_EQ(addContact(b, "Bea\u00a0", "2001:db8:0::5"), "");
  EXPECT_EQ(inodeOf(direct("contacts.json")), before);

  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {R"({"action":"direct_add","id":")" + b + R"(","label":"Bea2","ip":"2001:db8::5"})",
       "Diese Gerätekennung ist bereits gespeichert. Ändere den bestehenden Kontakt mit seiner bisherigen "
       "IP-Adresse."},
      {R"({"action":"direct_add","id":")" + self_ + R"(","label":"Ich","ip":"10.0.0.1"})",
       "Bitte die Kennung eines anderen Geräts verwenden."},
      {R"({"action":"direct_add","id":"short","label":"X","ip":"10.0.0.1"})",
       "Bitte die Kennung eines anderen Geräts verwenden."},
      {R"({"action":"direct_add","id":")" + c + R"(","label":"  ","ip":"10.0.0.1"})",
       "Bitte einen kurzen Kontaktnamen eingeben."},
      {R"({"action":"direct_add","id":")" + c + R"(","label":"a\tb","ip":"10.0.0.1"})",
       "Bitte einen kurzen Kontaktnamen eingeben."},
      {R"({"action":"direct_add","id":")" + c + R"(","label":"C","ip":"host.example"})",
       "Bitte eine numerische IP-Adresse ohne Port oder DNS-Namen verwenden."},
      {R"({"action":"direct_update","id":")" + c + R"(","label":"C","ip":"10.0.0.1","previous_ip":"10.0.0.1"})",
       "Dieser Direktkontakt ist nicht mehr gespeichert. Bitte lade die Kontakte neu."},
      {R"({"action":"direct_update","id":")" + a + R"(","label":"A","ip":"10.0.0.1"})",
       "Zum Ändern muss die bisher gespeicherte numerische IP-Adresse angegeben werden."},
      {R"({"action":"direct_update","id":")" + a + R"(","label":"A","ip":"10.0.0.1","previous_ip":"10.0.0.9"})",
       "Die gespeicherte IP-Adresse hat sich inzwischen geändert. Bitte lade den Kontakt neu und prüfe die "
       "Änderung erneut."},
      {R"({"action":"direct_update","id":")" + a +
           R"(","label":"Anna M.","ip":"10.0.0.7","previous_ip":"::ffff:192.168.1.20"})",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(call(c.request)), c.error) << c.request;

  // Removing an unknown device ID is fine and writes the file again.
  before = inodeOf(direct("contacts.json"));
  EXPECT_EQ(errorOf(call(R"({"action":"direct_remove","id":")" + c + "\"}")), "");
  EXPECT_NE(inodeOf(direct("contacts.json")), before);
  EXPECT_EQ(errorOf(call(R"({"action":"direct_remove","id":")" + b + "\"}")), "");

  // What was written is what the next start reads.
  open();
  auto state = call(R"({"action":"direct_state"})");
  EXPECT_EQ(json::write(state["contacts"]), R"([{"id":")" + a + R"(","ip":"10.0.0.7","label":"Anna M."}])");
  EXPECT_FALSE(peer_->contact(b));
  ASSERT_TRUE(peer_->contact(a));
  EXPECT_EQ(peer_->contact(a)->Label, "Anna M.");
}

TEST_F(DirectPeerTest, AtMostSixtyFourContacts) {
  open();
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(addContact(base64::encodeUrl(std::string(31, 'q') + static_cast<char>(i)), "K", "10.0.0.1"), "");
  EXPECT_EQ(addContact(deviceId('z'), "K", "10.0.0.1"), "Es sind höchstens 64 direkte Kontakte möglich.");
  std::string first = base64::encodeUrl(std::string(31, 'q') + '\0');
  EXPECT_EQ(errorOf(call(R"({"action":"direct_update","id":")" + first +
                         R"(","label":"Neu","ip":"10.0.0.2","previous_ip":"10.0.0.1"})")),
            "");
  open();
  EXPECT_FALSE(peer_->initError());
}

TEST_F(DirectPeerTest, SaveIsIdempotentByIdAndHash) {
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
TEST_F(DirectPeerTest, SavesReportTheHashOfWhatTheyStored) {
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

TEST_F(DirectPeerTest, ThreadLimits) {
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

TEST_F(DirectPeerTest, ThreadListingAndClips) {
  open();
  const std::string a = deviceId('a');
  ASSERT_EQ(addContact(a, "Anna", "127.66.1.1"), "");
  EXPECT_EQ(json::write(call(R"({"action":"direct_thread","peer":")" + a + "\"}")),
            R"({"messages":[],"ok":true})");

  ASSERT_TRUE(peer_->save(a, false, true, text(hexId(3), "erst", 300)).outcome);
  ASSERT_TRUE(peer_->save(a, true, false, text(hexId(4), "nicht bestätigt", 100)).outcome);
  ASSERT_TRUE(peer_->save(a, true, true, audio(hexId(5), 600)).outcome);
  auto listed = call(R"({"action":"direct_thread","peer":")" + a + "\"}");
  ASSERT_EQ(errorOf(listed), "");
  EXPECT_EQ(json::write(listed["messages"]),
            R"([{"created":300,"duration_ms":0,"id":"i_)" + hexId(3) +
                R"(","kind":"text","mime":"","mine":false,"text":"erst"},)" +
                R"({"created":1766467200,"duration_ms":1000,"id":"o_)" + hexId(5) +
                R"(","kind":"audio","mime":"audio/webm","mine":true,"text":""}])");

  auto media = call(R"({"action":"direct_media","peer":")" + a + R"(","id":"o_)" + hexId(5) + "\"}");
  ASSERT_EQ(errorOf(media), "");
  EXPECT_EQ(media["data"], json::Value(audio(hexId(5), 600).Data.view()));
  EXPECT_EQ(media["mime"], json::Value("audio/webm"));
  for (std::string id : {"i_" + hexId(3), "o_" + hexId(4), "o_" + hexId(99), "../" + hexId(5), hexId(5)})
    EXPECT_EQ(errorOf(call(R"({"action":"direct_media","peer":")" + a + R"(","id":")" + id + "\"}")), kGeneral)
        << id;
  // A clip changed on disk no longer matches its hash.
  std::string clipPath = thread(a) + "/o_" + hexId(5) + "/media";
  std::string bytes = readText(clipPath);
  bytes.back() ^= 1;
  writeText(clipPath, bytes);
  EXPECT_EQ(errorOf(call(R"({"action":"direct_media","peer":")" + a + R"(","id":"o_)" + hexId(5) + "\"}")), kGeneral);

  // A damaged record is left out of the listing; the rest stays visible.
  std::string damaged = thread(a) + "/i_" + hexId(3) + "/message.json";
  std::string good = readText(damaged);
  auto ids = [&] {
    std::string listedIds;
    auto reply = call(R"({"action":"direct_thread","peer":")" + a + "\"}");
    EXPECT_EQ(errorOf(reply), "");
    for (const auto& item : reply["messages"].as_array()) listedIds += std::string(item.at("id").as_string()) + " ";
    return listedIds;
  };
  for (std::string bad : {good.substr(0, good.size() - 3) + "\"}", std::string(131'073, ' '),
                          std::string(R"({"message":{"id":")") + hexId(3) + R"(","data":"AAAA"},"hash":")" +
                              std::string(64, 'a') + R"(","delivered":true})"}) {
    writeText(damaged, bad);
    EXPECT_EQ(ids(), "o_" + hexId(5) + " ");
    EXPECT_EQ(readText(damaged), bad);
  }
  writeText(damaged, good);
  EXPECT_EQ(ids(), "i_" + hexId(3) + " o_" + hexId(5) + " ");
  EXPECT_EQ(errorOf(call(R"({"action":"direct_thread","peer":")" + deviceId('b') + "\"}")),
            "Das Gerät wurde nicht als Kontakt aufgenommen.");
}

// A clip was checked against the clock when it was stored; a clock set back
// since (here: a record whose time lies two days ahead) changes nothing.
TEST_F(DirectPeerTest, StoredClipPlaysWhateverTheClock) {
  open();
  const std::string a = deviceId('a');
  ASSERT_EQ(addContact(a, "Anna", "127.66.1.1"), "");
  directWire clip = audio(hexId(6), 700);
  ASSERT_TRUE(peer_->save(a, false, true, clip).outcome);
  std::string record = thread(a) + "/i_" + hexId(6) + "/message.json";
  auto stored = directRecordDecode(readText(record));
  ASSERT_TRUE(stored);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  clip.Created = now.count() + 2 * 86'400;
  stored->Message.Created = clip.Created;
  stored->Hash = directHash(clip);
  writeText(record, directRecordEncode(*stored));

  auto media = call(R"({"action":"direct_media","peer":")" + a + R"(","id":"i_)" + hexId(6) + "\"}");
  ASSERT_EQ(errorOf(media), "");
  EXPECT_EQ(media["data"], json::Value(clip.Data.view()));
  auto listed = call(R"({"action":"direct_thread","peer":")" + a + "\"}");
  ASSERT_EQ(listed["messages"].as_array().size(), 1u);
  // A new message is still held against the clock.
  clip.ID = hexId(60);
  EXPECT_EQ(peer_->save(a, false, true, clip).outcome.error().message, "Die Nachricht ist ungültig.");
}

// What a killed process left behind: temporary files of the direct folder and
// ".pending-" folders of the threads go at the next start; a temporary file
// in a record folder goes when that record is next rewritten.
TEST_F(DirectPeerTest, LeftoversOfAKilledProcessAreRemoved) {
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
TEST_F(DirectPeerTest, LinksPlantedWhileRunningAreNotFollowed) {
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

TEST_F(DirectPeerTest, SendChecksBeforeTheNetwork) {
  open();
  const std::string a = deviceId('a');
  // Nothing listens on this loopback address, so a delivery fails at once.
  ASSERT_EQ(addContact(a, "Anna", "127.66.1.1"), "");
  auto send = [&](const std::string& rest) {
    return errorOf(call(R"({"action":"direct_send","peer":")" + a + "\"," + rest + "}"));
  };
  const std::string unreachable = "Das Gerät ist auf Port 2343 nicht erreichbar.";
  const std::string badDuration = "Die Aufnahmedauer ist ungültig.";
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":"1000")"), badDuration);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":42000.5)"), badDuration);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":-1)"), badDuration);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":5)"),
            "Die Textnachricht ist ungültig.");
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":null)"), unreachable);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x")"), unreachable);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"anders")"), kTokenTaken);
  // Undelivered messages are not listed.
  EXPECT_EQ(json::write(call(R"({"action":"direct_thread","peer":")" + a + "\"}")["messages"]), "[]");
  // Once delivered, a repeat answers at once without dialling.
  ASSERT_TRUE(peer_->save(a, true, true, text(hexId(1), "x", 0)).outcome);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x")"), "");
  peer_->close();
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x")"), kGeneral);
  EXPECT_FALSE(peer_->contact(a));
}

TEST_F(DirectPeerTest, ListenRefusals) {
  open();
  struct Case {
    std::string ip;
    std::string error;
  } cases[] = {
      {"0.0.0.0", "Bitte eine numerische IP-Adresse ohne Port oder DNS-Namen verwenden."},
      {"localhost", "Bitte eine numerische IP-Adresse ohne Port oder DNS-Namen verwenden."},
      {"203.0.113.9", "Zum Empfangen eine eigene IP-Adresse auswählen."},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(call(R"({"action":"direct_listen","ip":")" + c.ip + "\"}")), c.error) << c.ip;
  EXPECT_EQ(call(R"({"action":"direct_state"})")["listen"], json::Value(false));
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

TEST(DirectStore, AtomicWriteReplacesWholeOrLeavesTheOld) {
  std::string pattern = (std::filesystem::temp_directory_path() / "direct-atomic-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string target = pattern + "/file";
  ASSERT_TRUE(directAtomic(target, "one"));
  ASSERT_TRUE(directAtomic(target, "two"));
  EXPECT_EQ(directRead(target, 3).value(), "two");
  EXPECT_FALSE(directRead(target, 2));
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A link at the target is not replaced, and nothing is left behind.
  ASSERT_EQ(::symlink(target.c_str(), (pattern + "/link").c_str()), 0);
  EXPECT_FALSE(directAtomic(pattern + "/link", "three"));
  EXPECT_FALSE(directRead(pattern + "/link", 100));
  EXPECT_FALSE(directAtomic(pattern + "/missing/file", "x"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(pattern)) ++entries;
  EXPECT_EQ(entries, 2u);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace quorvel
