/*
 * Gives each test a private profile folder, a newly generated key and the device ID derived from
 * it, and lets the test start a peer on them. open() has to run before call() or any other use of
 * peer_; calling it again acts as a restart, because folder and key outlive the peer. Requests go
 * in as JSON text, and a failure comes back as an object with an "error" member, which errorOf
 * turns into a string that is empty on success. Messages built by text() and audio() can be saved
 * directly, without an action.
 */
#pragma once
// A direct peer on a profile of its own in a temporary folder, and the
// helpers its tests share: actions as JSON text, contacts, messages.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "direct/checks.hpp"
#include "direct/peer.hpp"
#include "temp_folder.hpp"

namespace quorvel {

inline const std::string kGeneral = "Die direkte Verbindung oder private Ablage ist nicht verfügbar.";
inline const std::string kContactsDamaged =
    "Die Datei „contacts.json“ im Ordner „direct“ des Profilordners ist beschädigt; bitte reparieren oder "
    "entfernen und das Programm neu starten.";
inline const std::string kFull = "Der private Verlauf dieses Kontakts ist voll.";
inline const std::string kTokenTaken = "Diese Vorgangskennung gehört bereits zu einer anderen Nachricht.";

// The final 'A' keeps the two spare bits of the last character zero. 43 times 'a' (26, binary
// 011010) would be refused as an ID.
inline std::string deviceId(char fill) {
  std::string id(43, fill);
  id.back() = 'A';
  return id;
}

// Pads to 32 lower-case hex digits: hexId(99) ends in "63", not "99".
inline std::string hexId(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

class DirectPeerTest : public TempFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    profile_ = root_ + "/QUORVEL-Messenger";
    ASSERT_EQ(::mkdir(profile_.c_str(), 0700), 0);
    auto key = crypto::Ed25519Key::generate();
    ASSERT_TRUE(key);
    key_.emplace(*key);
    self_ = directIdentity(key_->publicKey());
  }
  // The peer ends before the base class tears down, so it does not outlive the set-up it works on.
  void TearDown() override {
    peer_.reset();
    TempFolderTest::TearDown();
  }

  // The new peer is built before the assignment destroys the old one, so both exist for a moment.
  // A reference from an earlier open() is dangling afterwards.
  directPeer& open() {
    peer_ = directPeer::newDirect(profile_, &*key_);
    return *peer_;
  }

  std::string direct(const std::string& name = "") const {
    return name.empty() ? profile_ + "/direct" : profile_ + "/direct/" + name;
  }
  std::string thread(const std::string& id) const { return direct("threads/" + id); }

  // A changed number means that the path now names another file, which reveals a rewrite even when
  // the content is the same.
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
  // The values are pasted in unescaped, so a quote or backslash in a label must already be written
  // as JSON.
  std::string addContact(const std::string& id, const std::string& label, const std::string& ip) {
    return errorOf(call(R"({"action":"direct_add","id":")" + id + R"(","label":")" + label + R"(","ip":")" + ip +
                        "\"}"));
  }

  static directWire text(const std::string& id, const std::string& body, std::int64_t created = 1766467200) {
    return directWire{id, "text", body, created, "", 0, ""};
  }
  // Both replacements keep the length (4 for 4, 7 for 7), so the clip has exactly the requested
  // size, which tests of limits rely on. This needs at least 15 bytes.
  static directWire audio(const std::string& id, std::size_t bytes) {
    std::string clip(bytes, 'x');
    clip.replace(0, 4, "\x1A\x45\xDF\xA3");
    clip.replace(8, 7, "\x42\x82\x84webm");
    return directWire{id, "audio", "", 1766467200, "audio/webm", 1000, base64::encodeStd(clip)};
  }

  std::string profile_, self_;
  // The peer is given a pointer to this key. Declared before peer_, it is also destroyed after it.
  std::optional<crypto::Ed25519Key> key_;
  std::unique_ptr<directPeer> peer_;
};

}  // namespace quorvel
