// The dispatcher: a long "data" text cut out of the body reads the same as a
// full parse of it.
#include <gtest/gtest.h>

#include <cstdio>

#include "client/dispatcher.hpp"
#include "core/base64.hpp"
#include "direct_peer_fixture.hpp"

namespace quorvel {
namespace {

const std::string kUnreachable = "Das Gerät ist auf Port 2343 nicht erreichbar.";
const std::string kInvalidMedia = "Die Mediendaten sind ungültig.";
const std::string kInvalidBody = "Nachricht ungültig oder zu groß.";

// The dispatcher on the fixture's profile, with the client's own direct peer.
class DispatcherTest : public DirectPeerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DirectPeerTest::SetUp());
    state_.dir = profile_;
    state_.key = self_;
    state_.signer = &*key_;
    state_.peer = directPeer::newDirect(profile_, &*key_);
  }
  void TearDown() override {
    state_.peer.reset();
    DirectPeerTest::TearDown();
  }

  // The action's error text, empty on success.
  std::string rpcError(const std::string& body) {
    auto reply = rpc(state_, body);
    return reply ? std::string() : reply.error().message;
  }

  clientState state_;
};

// A clip's long "data" text is taken where it lies in the body, without a
// parse into a tree; the request must still be the one a full parse gives:
// the last "data" wins, escapes are read, the rest of the body is checked.
TEST_F(DispatcherTest, LongDataIsReadAsAFullParseReadsIt) {
  auto other = crypto::Ed25519Key::generate();
  ASSERT_TRUE(other);
  const std::string peer = directIdentity(other->publicKey());
  // Nothing listens there: a send that passed every check fails at the dial.
  ASSERT_EQ(rpcError(R"({"action":"direct_add","id":")" + peer + R"(","label":"B","ip":"127.66.1.1"})"), "");

  std::string clip(200'000, '\0');
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 131 % 251);
  clip.replace(0, 4, "\x1A\x45\xDF\xA3");
  clip.replace(8, 7, "\x42\x82\x84webm");
  const std::string data = base64::encodeStd(clip);
  char first[8];
  std::snprintf(first, sizeof first, "\\u%04x", data[0]);
  const std::string escaped = first + data.substr(1);
  const std::string quoted = "\"" + data + "\"";

  const struct {
    std::string members, after, error;
  } cases[] = {
      {R"("data":)" + quoted, "", kUnreachable},
      {R"("data":)" + quoted + R"(,"text":"")", "\n ", kUnreachable},
      {R"("data":"","data":)" + quoted, "", kUnreachable},
      {R"("data":)" + quoted + R"(,"data":"")", "", kInvalidMedia},
      {R"("data":)" + quoted + R"(,"data":{"x":1})", "", kGeneral},
      {R"("data":")" + escaped + "\"", "", kUnreachable},
      {R"("Data":)" + quoted, "", kGeneral},
      {R"("data":)" + quoted, " x", kInvalidBody},
      {R"("data":)" + quoted + ",", "", kInvalidBody},
  };
  int token = 0;
  for (const auto& c : cases) {
    const std::string id = hexId(++token);
    std::string body = R"({"action":"direct_send","peer":")" + peer + R"(","token":")" + id +
                       R"(","kind":"audio","mime":"audio/webm","duration_ms":1000,)" + c.members + "}" + c.after;
    EXPECT_EQ(rpcError(body), c.error) << token;
    if (c.error != kUnreachable) continue;
    // The message was stored before the dial, its clip intact.
    EXPECT_EQ(readText(thread(peer) + "/o_" + id + "/media"), clip) << token;
  }
}

}  // namespace
}  // namespace quorvel
