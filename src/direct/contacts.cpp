/*
 * Converts the address book between memory and its JSON text. Decoding checks only the JSON shape;
 * newDirect then applies the entry limit and checks each ID, label and address, duplicates
 * included.
 */
#include "direct/contacts.hpp"

#include "core/json.hpp"
#include "direct/fields.hpp"
#include "direct/peer.hpp"

namespace quorvel {
std::string directContactsEncode(const std::map<std::string, directContact>& contacts) {
  json::Writer w;
  w.beginArray();
  for (const auto& [id, entry] : contacts) {
    w.beginObject();
    w.key("id");
    w.string(entry.ID);
    w.key("label");
    w.string(entry.Label);
    w.key("ip");
    w.string(entry.IP);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

Result<std::vector<directContact>> directContactsDecode(std::string_view bytes) {
  auto parsed = json::parseGeneric(bytes);
  if (!parsed) return fail(kDirectUnavailable);
  std::vector<directContact> entries;
  if (parsed->is_null()) return entries;
  if (!parsed->is_array()) return fail(kDirectUnavailable);
  for (const auto& item : parsed->get_array()) {
    directContact entry;
    // A null element still counts as an entry, with all three texts empty, and is left for the
    // caller to judge.
    if (item.is_null()) {
      entries.push_back(entry);
      continue;
    }
    if (!item.is_object()) return fail(kDirectUnavailable);
    const auto& object = item.get_object();
    // One member of a wrong type fails the whole list; an absent one stays empty.
    if (!fields::text(object, "id", entry.ID) || !fields::text(object, "label", entry.Label) ||
        !fields::text(object, "ip", entry.IP))
      return fail(kDirectUnavailable);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quorvel
