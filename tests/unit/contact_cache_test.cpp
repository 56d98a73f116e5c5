// The mailbox contact cache in the profile: what a stored reply keeps and
// what reading an older file hands out.
#include <gtest/gtest.h>

#include "client/contact_cache.hpp"
#include "temp_folder.hpp"

namespace quorvel {
namespace {

class ContactCacheTest : public TempFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    state_.dir = root_;
  }
  std::string cacheFile() const { return readText(state_.dir + "/contacts.json"); }

  clientState state_;
};

const char* const kGood = R"({"extra":1,"id":"a1","label":"Bea","mutual":true})";
const char* const kAlsoGood = R"({"id":"b2","label":"","mutual":false})";

// One entry of another form never reaches the file nor the page; the rest of
// the list does, in its order and with the keys the server gave it.
TEST_F(ContactCacheTest, OnlyContactsOfTheExpectedFormAreKept) {
  const char* const bad[] = {
      "null", "7", R"("a1")", "[]", R"({"label":"Bea","mutual":true})", R"({"id":"a1","mutual":true})",
      R"({"id":"a1","label":"Bea"})", R"({"id":5,"label":"Bea","mutual":true})",
      R"({"id":"a1","label":null,"mutual":true})", R"({"id":"a1","label":"Bea","mutual":"ja"})",
  };
  const std::string want = std::string("[") + kGood + "," + kAlsoGood + "]";
  for (const char* entry : bad) {
    auto reply = json::parseGeneric(std::string(R"({"ok":true,"id":"me","label":"Ich","contacts":[)") + kGood + "," +
                                    entry + "," + kAlsoGood + "]}");
    ASSERT_TRUE(reply && reply->is_object());
    auto written = storeBook(state_, reply->as_object());
    ASSERT_TRUE(written) << entry;
    EXPECT_EQ(json::write((*written)["contacts"]), want) << entry;
    EXPECT_NE(cacheFile().find(std::string("\"contacts\":") + want + ",\"id\":\"me\""), std::string::npos)
        << entry << ": " << cacheFile();
  }
}

// A file written before the entries were checked is cleaned when it is read;
// a "contacts" that is no list is none.
TEST_F(ContactCacheTest, AnOlderFileHandsOutOnlyUsableContacts) {
  struct Case {
    std::string stored, contacts;
  } cases[] = {
      {std::string(R"({"contacts":[null,)") + kGood + R"(,3],"id":"me","label":"Ich","saved":9})",
       std::string("[") + kGood + "]"},
      {R"({"contacts":{"id":"a1"},"id":"me","label":"Ich","saved":9})", "null"},
      {R"({"contacts":null,"id":"me","label":"Ich","saved":9})", "null"},
  };
  for (const auto& c : cases) {
    writeText(state_.dir + "/contacts.json", c.stored);
    auto read = readBook(state_);
    ASSERT_TRUE(read) << c.stored;
    EXPECT_EQ(json::write((*read)["contacts"]), c.contacts) << c.stored;
    EXPECT_EQ(json::write((*read)["id"]), "\"me\"");
  }
}

}  // namespace
}  // namespace quorvel
