// The development mailbox server: the server side of the mailbox route, for
// tests and for trying the mailbox route on one machine.
//
//   quorvel-mailbox-server hostkey DATA          prints the host key setting
//   quorvel-mailbox-server pair DATA DEVICE LABEL [ACCOUNT]
//   quorvel-mailbox-server serve DATA [ADDRESS:PORT] [-auto-pair] [-no-reply]
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/dispatcher.hpp"
#include "client/mailbox.hpp"
#include "core/base64.hpp"
#include "mailbox_store.hpp"
#include "net/socket.hpp"
#include "platform/files.hpp"
#include "ssh/messages.hpp"
#include "ssh/ssh.hpp"

namespace quorvel::mailbox {
namespace {

using namespace std::chrono_literals;

// The messenger forwards the page's action body unchanged.
constexpr std::size_t kRequestLimit = kActionBodyLimit;
// The accept loop in serve drops a connection above this count before any handshake, so each
// running session has one thread.
constexpr int kMaxSessions = 32;
// Set before ssh::serve and replaced only once a channel is accepted, so it covers the handshake,
// the sign-in and the wait for a mailbox channel together.
constexpr auto kHandshakeDeadline = 16s;
constexpr auto kTransferDeadline = 170s;
constexpr auto kClosingGrace = 10s;

// Only a missing file leads to a new key. An unreadable file or one that isn't exactly 32 bytes
// gives nullopt, because a silent replacement would no longer match the host key setting clients
// already hold.
std::optional<crypto::Ed25519Key> hostKey(const std::string& data) {
  if (!platform::makeDirectories(data)) return std::nullopt;
  std::string path = platform::joinPath(data, "hostkey");
  auto file = platform::readFile(path, 64);
  if (file.status == platform::ReadStatus::missing) {
    auto key = crypto::Ed25519Key::generate();
    if (!key) return std::nullopt;
    // Exclusive creation keeps two processes starting at once from overwriting each other's seed:
    // the one that comes second gets nullopt. The key is returned only after flush and close
    // succeed, so a printed setting belongs to a stored seed.
    auto created = platform::createExclusive(path);
    if (created.status != platform::Created::created ||
        !created.file.writeAll(ByteView(key->seed().data(), key->seed().size())) || !created.file.flush() ||
        !created.file.close())
      return std::nullopt;
    return *key;
  }
  if (file.status != platform::ReadStatus::ok || file.bytes.size() != 32) return std::nullopt;
  crypto::Ed25519Seed seed{};
  std::memcpy(seed.data(), file.bytes.data(), 32);
  auto key = crypto::Ed25519Key::fromSeed(seed);
  wipe(seed.data(), seed.size());
  if (!key) return std::nullopt;
  return *key;
}

std::string hostKeySetting(const crypto::Ed25519Key& key) {
  return base64::encodeStd(ssh::ed25519KeyBlob(key.publicKey()));
}

// Serves at most one request per connection, on a thread of its own. key and store are borrowed
// and must outlive the call.
void session(net::Socket socket, const crypto::Ed25519Key& key, Store& store, bool autoPair, bool noReply) {
  socket.setDeadline(net::after(kHandshakeDeadline));
  std::optional<std::string> account;
  ssh::ServerConfig config;
  config.hostKey = &key;
  // May run for several offered keys in one sign-in, each call overwriting account, which is why
  // the lookup is repeated after the handshake.
  config.authCheck = [&](std::string_view user, const crypto::Ed25519Public& offered) {
    if (user != kMailboxUser) return false;
    // The device ID is the URL-safe base64 of the raw public key. The lookup after the handshake
    // must use the same encoding, and so must the DEVICE argument of the pair command.
    account = store.accountOf(base64::encodeUrl(ByteView(offered.data(), offered.size())), autoPair);
    return account.has_value();
  };
  auto connection = ssh::serve(std::move(socket), config);
  if (!connection) return;
  auto& conn = **connection;
  // The key that signed in decides the account, not the last one offered.
  account = store.accountOf(base64::encodeUrl(ByteView(conn.clientKey().data(), 32)), false);
  // Only a rejected channel leads to another round. Seven foreign channels followed by a mailbox
  // channel still get served; an eighth foreign one ends the session.
  for (int opened = 0; account && opened < 8; ++opened) {
    auto incoming = conn.nextChannelOpen();
    if (!incoming) break;
    if ((*incoming)->type() != kMailboxChannel) {
      (void)(*incoming)->reject(ssh::kAdministrativelyProhibited, "Nicht erlaubt");
      continue;
    }
    auto channel = (*incoming)->accept();
    if (!channel) break;
    conn.setDeadline(net::after(kTransferDeadline));
    auto request = (*channel)->readToEnd(kRequestLimit);
    // With noReply the session ends before store.handle, so the request is read but its action is
    // not carried out.
    if (!request || noReply) break;
    json::Object reply;
    auto parsed = json::parseGeneric(asText(*request));
    if (!parsed || !parsed->is_object()) {
      reply["ok"] = false;
      reply["error"] = "Anfrage ungültig.";
    } else {
      reply = store.handle(*account, parsed->as_object());
    }
    std::string bytes = json::write(json::Value(std::move(reply))) + "\n";
    (void)(*channel)->write(asBytes(bytes));
    (void)(*channel)->closeWrite();
    // The client closes first: closing under its feet could reset the
    // connection before it has read the whole reply.
    conn.setDeadline(net::after(kClosingGrace));
    (void)(*channel)->readToEnd(0);
    (*channel)->close();
    // Further channel opens are neither accepted nor rejected here; the loop just waits until the
    // client disconnects or the closing grace runs out.
    while (conn.nextChannelOpen()) {
    }
    break;
  }
  conn.close();
}

// Returns only on a startup failure: 1 for unavailable data or address, 2 for an address that
// can't be split. hostKey comes first because it creates the data folder.
int serve(const std::string& data, const std::string& address, bool autoPair, bool noReply) {
  auto key = hostKey(data);
  Store store(data);
  if (!key || !store.load()) {
    std::fprintf(stderr, "Daten des Postfach-Servers nicht verfügbar: %s\n", data.c_str());
    return 1;
  }
  auto target = splitEndpoint(address);
  if (!target) {
    std::fprintf(stderr, "%s: %s\n", target.error().message.c_str(), address.c_str());
    return 2;
  }
  auto listener = net::Listener::listen(*net::Endpoint::parse(target->first, target->second));
  if (!listener) {
    std::fprintf(stderr, "Adresse nicht verfügbar: %s\n", address.c_str());
    return 1;
  }
  std::printf("hostkey %s\nlistening %s\n", hostKeySetting(*key).c_str(), listener->localEndpoint()->text().c_str());
  // Output to a pipe is buffered and this process doesn't exit by itself, so without the flush a
  // test waiting for these lines could hang.
  std::fflush(stdout);
  std::atomic<int> sessions{0};
  for (;;) {
    auto socket = listener->accept();
    if (!socket) continue;
    // Only this thread checks and raises the count, while session threads only lower it, so it
    // can't pass the limit: at 31 a connection is taken, at 32 it is dropped.
    if (sessions.load() >= kMaxSessions) continue;  // closed unanswered
    ++sessions;
    // The socket moves into the thread; the rest is captured by reference. That holds for a
    // detached thread because the loop never leaves serve, so key, store and sessions stay alive.
    std::thread([&, socket = std::move(*socket)]() mutable {
      session(std::move(socket), *key, store, autoPair, noReply);
      --sessions;
    }).detach();
  }
}

}  // namespace
}  // namespace quorvel::mailbox

int main(int argc, char** argv) {
  using namespace quorvel::mailbox;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool autoPair = false, noReply = false;
  // -no-reply reads each request and ends the session without an answer, as
  // a server that breaks down mid-action would.
  std::erase_if(args, [&](const std::string& a) {
    // The assignment yields true, so one expression sets the flag and removes the argument. Flags
    // may therefore stand anywhere, and the counts below see positional arguments only: "serve
    // DATA -auto-pair" counts as two.
    if (a == "-auto-pair") return autoPair = true;
    if (a == "-no-reply") return noReply = true;
    return false;
  });
  if (args.size() >= 2 && args[0] == "hostkey") {
    auto key = hostKey(args[1]);
    if (!key) return 1;
    std::printf("%s\n", hostKeySetting(*key).c_str());
    return 0;
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "pair") {
    Store store(args[1]);
    if (!store.load()) return 1;
    // An empty account name asks for a new account. The printed ID can be passed as ACCOUNT to
    // pair another device with the same account.
    auto account = store.pair(args[2], args[3], args.size() == 5 ? args[4] : "");
    if (!account) return 1;
    std::printf("%s\n", account->c_str());
    return 0;
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "serve")
    return serve(args[1], args.size() == 3 ? args[2] : "127.0.0.1:2342", autoPair, noReply);
  std::fprintf(stderr,
               "Aufruf:\n  %s hostkey DATEN\n  %s pair DATEN GERÄTE-ID NAME [KONTO]\n"
               "  %s serve DATEN [ADRESSE:PORT] [-auto-pair]\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
