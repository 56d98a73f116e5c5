// libFuzzer target for the documents of a direct session: the message and the
// receipt as a peer's channel delivers them. The input is one document.
//
// Properties beyond "no crash":
// - reading from a buffer that the message may take over gives the same
//   result as reading a copy;
// - a read message encodes to a document that reads back equal, and the hash
//   of the message is the hash of that document;
// - a message that passes directValidate is still valid after the round trip
//   and yields the same clip;
// - the same document read as the stored files of the direct folder (the
//   address book "contacts.json" and a record's "message.json") writes back
//   to bytes that read back equal.
#include <gcrypt.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "direct/contacts.hpp"
#include "direct/store.hpp"
#include "direct/wire.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;
using namespace quorvel::fuzz;

namespace {

void checkMessage(std::string_view text) {
  directWire copied;
  auto read = directDecodeBytes(text, copied);
  directWire taken;
  auto takenRead = directDecodeTaking(std::string(text), taken);
  trapUnless(read.has_value() == takenRead.has_value());
  if (!read) return;
  trapUnless(copied == taken);

  const std::string encoded = directEncode(copied);
  directWire again;
  trapUnless(directDecodeBytes(encoded, again).has_value());
  trapUnless(again == copied);
  trapUnless(directEncode(again) == encoded);
  trapUnless(directHash(copied) == directHashBytes(encoded));

  auto clip = directValidate(copied);
  auto clipAgain = directValidate(again);
  trapUnless(clip.has_value() == clipAgain.has_value());
  if (clip) {
    trapUnless(*clip == *clipAgain);
    trapUnless(clip->empty() == (copied.Kind == "text"));
  }
}

void checkReceipt(std::string_view text) {
  directReceipt receipt;
  if (!directDecodeBytes(text, receipt)) return;
  const std::string encoded = directEncode(receipt);
  directReceipt again;
  trapUnless(directDecodeBytes(encoded, again).has_value());
  trapUnless(again.OK == receipt.OK && again.ID == receipt.ID && again.Hash == receipt.Hash);
  trapUnless(directEncode(again) == encoded);
}

// The address book keeps one entry per device ID, the last one read.
void checkContacts(std::string_view text) {
  auto entries = directContactsDecode(text);
  if (!entries) return;
  std::map<std::string, directContact> book;
  for (const auto& entry : *entries) book.insert_or_assign(entry.ID, entry);
  const std::string encoded = directContactsEncode(book);
  auto again = directContactsDecode(encoded);
  trapUnless(again.has_value() && again->size() == book.size());
  auto next = again->begin();
  for (const auto& [id, entry] : book) trapUnless(*next++ == entry);
  std::map<std::string, directContact> bookAgain;
  for (const auto& entry : *again) bookAgain.insert_or_assign(entry.ID, entry);
  trapUnless(directContactsEncode(bookAgain) == encoded);
}

void checkRecord(std::string_view text) {
  auto record = directRecordDecode(text);
  if (!record) return;
  const std::string encoded = directRecordEncode(*record);
  auto again = directRecordDecode(encoded);
  trapUnless(again.has_value());
  trapUnless(again->Sequence == record->Sequence && again->Message == record->Message && again->Mine == record->Mine &&
             again->Delivered == record->Delivered && again->Hash == record->Hash);
  trapUnless(directRecordEncode(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startLibgcrypt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkMessage(text);
  checkReceipt(text);
  checkContacts(text);
  checkRecord(text);
  return 0;
}
