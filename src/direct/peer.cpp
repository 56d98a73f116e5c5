#include "direct/peer.hpp"

#include <filesystem>
#include <system_error>

#include "direct/checks.hpp"
#include "direct/store.hpp"
#include "platform/files.hpp"

namespace quorvel {
namespace {

const char* const kNotContact = "Das Gerät wurde nicht als Kontakt aufgenommen.";
// A contacts file that fails its checks is left as it is; the user learns
// which file stops the route and what cures it.
const char* const kContactsDamaged =
    "Die Datei „contacts.json“ im Ordner „direct“ des Profilordners ist beschädigt; bitte reparieren oder "
    "entfernen und das Programm neu starten.";

bool absolutePath(const std::string& path) {
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  return p.is_absolute();
}

// Only whether the whole path resolves counts; the resolved text is not used.
bool resolves(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), error);
  return !error && !resolved.empty();
}

// Every entry must be canonical, a real other device, a clean label and new.
bool acceptable(const directContact& entry, const std::string& self,
                const std::map<std::string, directContact>& book) {
  auto ip = directIP(entry.IP);
  return ip && *ip == entry.IP && directKey(entry.ID) && entry.ID != self &&
         directText(entry.Label, kDirectLabelLimit, false) && !book.contains(entry.ID);
}

}  // namespace

void WaitGroup::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void WaitGroup::done() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

directPeer::~directPeer() { close(); }

std::unique_ptr<directPeer> directPeer::newDirect(const std::string& profileDir, const crypto::Ed25519Key* signer) {
  std::unique_ptr<directPeer> peer(new directPeer());
  peer->dir = platform::joinPath(profileDir, "direct");
  peer->signer = signer;

  if (!signer || !absolutePath(profileDir) || !directPrivate(profileDir, true) || !resolves(profileDir)) {
    peer->initErr = Fault{kDirectUnavailable};
    return peer;
  }
  peer->self = directIdentity(signer->publicKey());

  if (!directDirectory(peer->dir) || !directDirectory(platform::joinPath(peer->dir, kThreadsName))) {
    peer->initErr = Fault{kDirectUnavailable};
    return peer;
  }

  // Nothing else runs yet: whatever temporary entries a killed process left
  // in the direct folder and the thread folders go now.
  removeLeftovers(peer->dir);
  std::string threads = platform::joinPath(peer->dir, kThreadsName);
  if (auto folders = platform::listDirectory(threads))
    for (const auto& entry : *folders)
      if (entry.type == platform::EntryType::directory) removeLeftovers(platform::joinPath(threads, entry.name));

  std::string file = platform::joinPath(peer->dir, kContactsName);
  if (platform::lookup(file).found == platform::Found::missing) return peer;

  auto bytes = directRead(file, kDirectContactsFileLimit);
  auto entries = bytes ? directContactsDecode(*bytes) : Result<std::vector<directContact>>(std::unexpected(bytes.error()));
  if (!entries || entries->size() > kDirectMaxContacts) {
    peer->initErr = Fault{kContactsDamaged};
    return peer;
  }
  std::map<std::string, directContact> book;
  for (const auto& entry : *entries) {
    if (!acceptable(entry, peer->self, book)) {
      peer->initErr = Fault{kContactsDamaged};
      return peer;
    }
    book.emplace(entry.ID, entry);
  }
  peer->contacts = std::move(book);
  return peer;
}

Result<directContact> directPeer::contact(const std::string& id) {
  std::lock_guard lock(mu);
  if (initErr || closed) return fail(kNotContact);
  auto found = contacts.find(id);
  if (found == contacts.end()) return fail(kNotContact);
  return found->second;
}

json::Object directPeer::state() {
  std::lock_guard lock(mu);
  json::Array list;
  for (const auto& [id, entry] : contacts) {  // the map keeps them in byte order
    json::Object item;
    item["id"] = entry.ID;
    item["label"] = entry.Label;
    item["ip"] = entry.IP;
    list.push_back(std::move(item));
  }
  std::string listenIp;
  if (listener)
    if (auto local = listenerAddress()) listenIp = *local;
  json::Array ips;
  for (auto& ip : directIPs()) ips.push_back(json::Value(ip));

  json::Object reply;
  reply["ok"] = true;
  reply["listen"] = listener != nullptr;
  reply["listen_ip"] = listenIp;
  reply["ips"] = std::move(ips);
  reply["contacts"] = std::move(list);
  return reply;
}

}  // namespace quorvel
