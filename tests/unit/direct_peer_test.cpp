// The direct peer without the network: start-up with its contacts file, the
// action gate, contact changes, thread listing and clips, the checks of a
// send before it dials, and the refusals of listen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/json.hpp"
#include "direct/peer.hpp"
#include "direct/store.hpp"
#include "direct_peer_fixture.hpp"

namespace quorvel {
namespace {

// No action runs before the folder is checked: starting the peer alone must create
// "direct/threads" with access for the owner only.
TEST_F(DirectPeerTest, FreshProfileGivesAnEmptyUsableRoute) {
  open();
  EXPECT_FALSE(peer_->initError());
  struct stat info {};
  ASSERT_EQ(::lstat(direct("threads").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  auto state = call(R"({"action":"direct_state"})");
  // Compared as written text, so that a null in place of the empty list would fail.
  EXPECT_EQ(json::write(state["contacts"]), "[]");
  EXPECT_EQ(state["listen"], json::Value(false));
  EXPECT_EQ(state["listen_ip"], json::Value(""));
  EXPECT_TRUE(state["ips"].is_array());
}

// Each case starts a new peer on a new folder with one contacts file. The file is taken whole or
// refused whole: one bad entry among good ones stops the route.
TEST_F(DirectPeerTest, ContactsFileIsCheckedAtStart) {
  const std::string a = deviceId('a'), b = deviceId('b');
  // 65 distinct IDs, one more than the 64 contacts allowed. Each is 31 equal bytes plus the
  // counter, 32 bytes in all, and so encodes to a valid 43-character ID.
  std::string many = "[";
  for (int i = 0; i < 65; ++i) {
    std::string id = base64::encodeUrl(std::string(31, 'q') + static_cast<char>(i));
    many += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","label":"x","ip":"10.0.0.1"})";
  }
  many += "]";
  // The label goes in unescaped: "An\\nna" below reaches the file as the JSON escape \n and is
  // read as a line break.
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
    // Also clears the threads folder that the previous case's peer made, so no case sees another's
    // files.
    std::filesystem::remove_all(direct());
    ASSERT_EQ(::mkdir(direct().c_str(), 0700), 0);
    writeText(direct("contacts.json"), c.content);
    open();
    // Cut to 200 characters, since one case is over 128 KiB long.
    EXPECT_EQ(!peer_->initError(), c.usable) << c.content.substr(0, 200);
    auto state = call(R"({"action":"direct_state"})");
    if (c.usable) {
      EXPECT_EQ(state["contacts"].as_array().size(), c.contacts) << c.content;
    } else {
      // Every action names the file that stops the route.
      EXPECT_EQ(errorOf(state), kContactsDamaged);
      // Removing a contact would write the file again, so this action in particular must be
      // stopped; the check after it shows that the content survived.
      EXPECT_EQ(errorOf(call(R"({"action":"direct_remove","id":")" + a + "\"}")), kContactsDamaged);
    }
    EXPECT_EQ(readText(direct("contacts.json")), c.content) << "left untouched";
  }

  // A link is never followed, even to a good file.
  std::filesystem::remove_all(direct());
  ASSERT_EQ(::mkdir(direct().c_str(), 0700), 0);
  // The target is a list that would be accepted as a plain file, so the link alone can cause the
  // refusal.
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
  // The link leads to the good profile folder, so what is refused is the link itself. A relative
  // path and a missing key follow; each still yields a peer object, which carries the error.
  ASSERT_EQ(::symlink(profile_.c_str(), (root_ + "/linked").c_str()), 0);
  peer_ = directPeer::newDirect(root_ + "/linked", &*key_);
  EXPECT_TRUE(peer_->initError());
  peer_ = directPeer::newDirect("relative/path", &*key_);
  EXPECT_TRUE(peer_->initError());
  peer_ = directPeer::newDirect(profile_, nullptr);
  EXPECT_TRUE(peer_->initError());
  // Needs the path to be free: the three refused starts above must not have created a "direct"
  // folder in the profile.
  writeText(direct(), "not a folder");
  open();
  EXPECT_TRUE(peer_->initError());
  EXPECT_EQ(errorOf(call(R"({"action":"direct_state"})")), kGeneral);
}

TEST_F(DirectPeerTest, ActionGate) {
  open();
  const std::string refused = "Diese direkte Aktion ist nicht erlaubt.";
  // An unknown action gets its own message, while a known one with wrong members gets the general
  // one. An extra member counts as wrong even when empty, as "ip" does for direct_state. For
  // direct_listen the address must be present but may be empty. An object as duration_ms passes
  // the gate, and the send then fails on the unknown contact; its value is checked later.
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
  // An action that is not text is answered like an unknown name, not with the general message.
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
  // The no-break space is trimmed like a plain blank, and "2001:db8:0::5" is another spelling of
  // the stored address, so the contact equals the saved one and the file is not replaced.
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
  // Inside this loop c is the case and hides the device ID c, which the removal below uses again.
  for (const auto& c : cases) EXPECT_EQ(errorOf(call(c.request)), c.error) << c.request;

  // Removing an unknown device ID is fine and writes the file again.
  before = inodeOf(direct("contacts.json"));
  EXPECT_EQ(errorOf(call(R"({"action":"direct_remove","id":")" + c + "\"}")), "");
  EXPECT_NE(inodeOf(direct("contacts.json")), before);
  EXPECT_EQ(errorOf(call(R"({"action":"direct_remove","id":")" + b + "\"}")), "");

  // What was written is what the next start reads.
  open();
  auto state = call(R"({"action":"direct_state"})");
  // In the reply the members come as id, ip, label, while the file has id, label, ip, so the two
  // expected texts cannot be shared.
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
  // Appended as a character, the zero byte is kept, which gives the ID from the first round of the
  // loop. The string literal "\0" would append nothing.
  std::string first = base64::encodeUrl(std::string(31, 'q') + '\0');
  // An update replaces an entry and does not raise the count, so it must still work when the list
  // is full.
  EXPECT_EQ(errorOf(call(R"({"action":"direct_update","id":")" + first +
                         R"(","label":"Neu","ip":"10.0.0.2","previous_ip":"10.0.0.1"})")),
            "");
  // Exactly 64 entries must also pass the check at start, which refuses 65.
  open();
  EXPECT_FALSE(peer_->initError());
}

TEST_F(DirectPeerTest, ThreadListingAndClips) {
  open();
  const std::string a = deviceId('a');
  ASSERT_EQ(addContact(a, "Anna", "127.66.1.1"), "");
  // A contact without any message yields an empty list, not an error.
  EXPECT_EQ(json::write(call(R"({"action":"direct_thread","peer":")" + a + "\"}")),
            R"({"messages":[],"ok":true})");

  // The two flags of save are mine and delivered. A record of the own device is stored under "o_",
  // a received one under "i_", each followed by the message ID.
  ASSERT_TRUE(peer_->save(a, false, true, text(hexId(3), "erst", 300)).outcome);
  ASSERT_TRUE(peer_->save(a, true, false, text(hexId(4), "nicht bestätigt", 100)).outcome);
  ASSERT_TRUE(peer_->save(a, true, true, audio(hexId(5), 600)).outcome);
  auto listed = call(R"({"action":"direct_thread","peer":")" + a + "\"}");
  ASSERT_EQ(errorOf(listed), "");
  // The unconfirmed message is absent, and the audio entry comes without its data, which has to be
  // fetched with direct_media.
  EXPECT_EQ(json::write(listed["messages"]),
            R"([{"created":300,"duration_ms":0,"id":"i_)" + hexId(3) +
                R"(","kind":"text","mime":"","mine":false,"text":"erst"},)" +
                R"({"created":1766467200,"duration_ms":1000,"id":"o_)" + hexId(5) +
                R"(","kind":"audio","mime":"audio/webm","mine":true,"text":""}])");

  auto media = call(R"({"action":"direct_media","peer":")" + a + R"(","id":"o_)" + hexId(5) + "\"}");
  ASSERT_EQ(errorOf(media), "");
  EXPECT_EQ(media["data"], json::Value(audio(hexId(5), 600).Data.view()));
  EXPECT_EQ(media["mime"], json::Value("audio/webm"));
  // In turn: a received text, a message not yet delivered, an ID that was not stored, a path
  // leading out of the thread, and an ID without its prefix. The answer is the same for all five
  // and does not tell which reason applied.
  for (std::string id : {"i_" + hexId(3), "o_" + hexId(4), "o_" + hexId(99), "../" + hexId(5), hexId(5)})
    EXPECT_EQ(errorOf(call(R"({"action":"direct_media","peer":")" + a + R"(","id":")" + id + "\"}")), kGeneral)
        << id;
  // A clip changed on disk no longer matches its hash.
  std::string clipPath = thread(a) + "/o_" + hexId(5) + "/media";
  std::string bytes = readText(clipPath);
  // Flips one bit of the last byte, so length and header stay as they were and the hash is what
  // gives the change away.
  bytes.back() ^= 1;
  writeText(clipPath, bytes);
  EXPECT_EQ(errorOf(call(R"({"action":"direct_media","peer":")" + a + R"(","id":"o_)" + hexId(5) + "\"}")), kGeneral);

  // A damaged record is left out of the listing; the rest stays visible.
  std::string damaged = thread(a) + "/i_" + hexId(3) + "/message.json";
  std::string good = readText(damaged);
  // Joins the listed IDs in their order, each followed by a blank, and also expects the listing
  // itself to succeed.
  auto ids = [&] {
    std::string listedIds;
    auto reply = call(R"({"action":"direct_thread","peer":")" + a + "\"}");
    EXPECT_EQ(errorOf(reply), "");
    for (const auto& item : reply["messages"].as_array()) listedIds += std::string(item.at("id").as_string()) + " ";
    return listedIds;
  };
  // The first text drops the last hash character with the closing quote and brace, then puts quote
  // and brace back: still valid JSON, but the hash is one character short. The second is 131,073
  // blanks. The third is well-formed, with data inside the record and an invented hash.
  for (std::string bad : {good.substr(0, good.size() - 3) + "\"}", std::string(131'073, ' '),
                          std::string(R"({"message":{"id":")") + hexId(3) + R"(","data":"AAAA"},"hash":")" +
                              std::string(64, 'a') + R"(","delivered":true})"}) {
    writeText(damaged, bad);
    EXPECT_EQ(ids(), "o_" + hexId(5) + " ");
    // Listing must not repair or delete a record it cannot read.
    EXPECT_EQ(readText(damaged), bad);
  }
  // No restart is needed: with the good text back on disk, the next listing shows the message
  // again.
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
  // 2 * 86,400 = 172,800 seconds ahead of now.
  clip.Created = now.count() + 2 * 86'400;
  stored->Message.Created = clip.Created;
  // The hash covers the creation time, so it must be renewed with it; otherwise the clip would be
  // refused for its hash and the test would say nothing about the clock. It is computed from clip,
  // which still has its data.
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

TEST_F(DirectPeerTest, SendChecksBeforeTheNetwork) {
  open();
  const std::string a = deviceId('a');
  // Nothing listens on this loopback address, so a delivery fails at once.
  ASSERT_EQ(addContact(a, "Anna", "127.66.1.1"), "");
  // Supplies the action and the contact; the argument is the remaining members as JSON text,
  // without a leading comma.
  auto send = [&](const std::string& rest) {
    return errorOf(call(R"({"action":"direct_send","peer":")" + a + "\"," + rest + "}"));
  };
  const std::string unreachable = "Das Gerät ist auf Port 2343 nicht erreichbar.";
  const std::string badDuration = "Die Aufnahmedauer ist ungültig.";
  // Text, a fraction and a negative number are each refused as a duration, even though the message
  // is of kind text and needs none.
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":"1000")"), badDuration);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":42000.5)"), badDuration);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":-1)"), badDuration);
  // 5 is a valid duration in itself, but a text message may not have one, so the complaint is now
  // about the message.
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":5)"),
            "Die Textnachricht ist ungültig.");
  // A null duration counts as absent. Reaching the network error means that all earlier checks
  // passed; the message has been stored by then, which is why the same token with another text is
  // refused two sends later.
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x","duration_ms":null)"), unreachable);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x")"), unreachable);
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"anders")"), kTokenTaken);
  // Undelivered messages are not listed.
  EXPECT_EQ(json::write(call(R"({"action":"direct_thread","peer":")" + a + "\"}")["messages"]), "[]");
  // Once delivered, a repeat answers at once without dialling.
  ASSERT_TRUE(peer_->save(a, true, true, text(hexId(1), "x", 0)).outcome);
  // The record was marked as delivered with creation time 0, which did not count as another
  // message: for a sent one the time is left out of the comparison.
  EXPECT_EQ(send(R"("token":")" + hexId(1) + R"(","kind":"text","text":"x")"), "");
  // After close even the repeat that has just succeeded is refused, and contacts can no longer be
  // looked up.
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
  // Neither the refusals nor the accepted empty address may leave the peer listening.
  EXPECT_EQ(call(R"({"action":"direct_state"})")["listen"], json::Value(false));
}

}  // namespace
}  // namespace quorvel
