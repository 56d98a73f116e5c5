// The receiver: an accept loop on port 2343 of one own address while
// receiving is on, and one SSH session per accepted connection that takes
// exactly one message from a known contact and answers it with a receipt.
#include <algorithm>
#include <chrono>
#include <thread>

#include "direct/checks.hpp"
#include "direct/link.hpp"
#include "direct/peer.hpp"

namespace quorvel {
namespace {

const char* const kNotOwnAddress = "Zum Empfangen eine eigene IP-Adresse auswählen.";
const char* const kAlreadyListening = "Bitte den bisherigen Empfang zuerst ausschalten.";
const char* const kPortTaken = "Port 2343 ist auf dieser IP nicht verfügbar.";

constexpr int kMaxChannelOpens = 8;
// A peer has this long from the TCP connection to its login as a contact
// (version exchange, key exchange, authentication).
constexpr auto kGraceTime = std::chrono::seconds(10);
// Connections that have not logged in never take a session slot. Of those,
// a newcomer pushes the oldest out beyond this many, so that idle
// connections cannot keep contacts out; and beyond the hard bound (the
// pushed-out ones still ending) a newcomer is closed at once.
constexpr std::size_t kMaxHandshakes = 16;
constexpr int kMaxUnauthenticated = 64;
// After the receipt the sender closes the connection; waiting a moment for
// that keeps our close from resetting a connection whose receipt is unread.
constexpr auto kLinger = std::chrono::seconds(2);
// stop() waits this long for an accept loop to give its port back.
constexpr auto kLoopEndWait = std::chrono::seconds(5);

}  // namespace

// The listening socket of one `listen`, shared with its accept loop.
struct directAcceptor {
  net::Listener listener;
  std::mutex m;
  std::condition_variable ended;
  bool done = false;

  void breakOff() {
    std::lock_guard lock(m);
    if (!done) listener.breakOff();
  }
  void finish() {
    std::lock_guard lock(m);
    listener.close();
    done = true;
    ended.notify_all();
  }
  void waitEnded() {
    std::unique_lock lock(m);
    ended.wait_for(lock, kLoopEndWait, [this] { return done; });
  }
};

Result<> directPeer::listen(const std::string& ip) {
  if (ip.empty()) {
    stop();
    return {};
  }
  auto address = directIP(ip);
  if (!address) return std::unexpected(address.error());
  auto own = directIPs();
  if (std::find(own.begin(), own.end(), *address) == own.end()) return fail(kNotOwnAddress);

  std::lock_guard lock(mu);
  if (closed) return fail(kDirectUnavailable);
  if (listener) return fail(kAlreadyListening);
  auto endpoint = net::Endpoint::parse(*address, kDirectPort);
  if (!endpoint) return fail(kPortTaken);
  auto opened = net::Listener::listen(*endpoint);
  if (!opened) return fail(kPortTaken);
  auto acceptor = std::make_shared<directAcceptor>();
  acceptor->listener = std::move(*opened);
  wg->add();
  try {
    std::thread([this, acceptor] { acceptLoop(acceptor); }).detach();
  } catch (...) {
    wg->done();
    return fail(kPortTaken);
  }
  listener = acceptor;
  return {};
}

void directPeer::acceptLoop(std::shared_ptr<directAcceptor> acceptor) {
  auto group = wg;
  for (;;) {
    auto accepted = acceptor->listener.accept();
    if (!accepted) break;
    std::unique_lock lock(mu);
    if (closed || listener != acceptor || unauthenticated >= kMaxUnauthenticated) {
      lock.unlock();
      accepted->close();  // before any SSH byte: closed, switched off or flooded
      continue;
    }
    if (handshaking.size() >= kMaxHandshakes) {
      handshaking.front()->breakOff();
      handshaking.pop_front();
    }
    auto link = std::make_shared<directLink>();
    active.insert(link);
    handshaking.push_back(link);
    ++unauthenticated;
    group->add();
    lock.unlock();
    try {
      std::thread([this, link, socket = std::move(*accepted)]() mutable { session(link, std::move(socket)); })
          .detach();
    } catch (...) {
      std::lock_guard again(mu);
      active.erase(link);
      handshaking.remove(link);
      --unauthenticated;
      group->done();
    }
  }
  {
    std::lock_guard lock(mu);
    if (listener == acceptor) listener.reset();  // the loop ended by itself
  }
  acceptor->finish();
  group->done();
}

// Where one receiving session stands: still before the login, or logged in
// and holding one of the four session slots.
struct directPeer::Admission {
  bool loggedIn = false;
  bool slot = false;
};

void directPeer::session(std::shared_ptr<directLink> link, net::Socket socket) {
  auto group = wg;
  Admission admission;
  try {
    receive(link, std::move(socket), admission);
  } catch (...) {
    // A session that cannot go on ends like any failed session.
  }
  if (admission.slot) slots.release();
  {
    std::lock_guard lock(mu);
    active.erase(link);
    if (!admission.loggedIn) {
      handshaking.remove(link);
      --unauthenticated;
    }
  }
  group->done();
}

// A contact has logged in: the connection leaves the unauthenticated ones
// and needs one of the four session slots, or ends.
bool directPeer::admit(const std::shared_ptr<directLink>& link, Admission& admission) {
  std::lock_guard lock(mu);
  handshaking.remove(link);
  --unauthenticated;
  admission.loggedIn = true;
  admission.slot = slots.try_acquire();
  return admission.slot;
}

std::optional<std::string> directPeer::listenerAddress() const {
  auto local = listener ? listener->listener.localEndpoint() : std::nullopt;
  if (!local) return std::nullopt;
  return local->ipText();
}

void directPeer::receive(const std::shared_ptr<directLink>& link, net::Socket socket, Admission& admission) {
  const net::Deadline deadline = net::after(kDirectSessionTime);
  socket.setDeadline(std::min(net::after(kGraceTime), deadline));

  ssh::ServerConfig config;
  config.breaker = link;
  config.hostKey = signer;
  config.authCheck = [this](std::string_view user, const crypto::Ed25519Public& key) {
    return user == kDirectUser && contact(directIdentity(key)).has_value();
  };
  auto served = ssh::serve(std::move(socket), config);
  if (!served) return;
  ssh::Connection& connection = **served;
  struct Release {
    ssh::Connection& connection;
    ~Release() { connection.close(); }
  } release{connection};
  // The key that really authenticated names the sender.
  if (connection.user() != kDirectUser) return;
  std::string sender = directIdentity(connection.clientKey());
  if (!admit(link, admission)) return;  // four sessions of contacts already run
  connection.setDeadline(deadline);

  for (int opens = 1;; ++opens) {
    auto incoming = connection.nextChannelOpen();
    if (!incoming) return;
    // The ninth request is taken and left unanswered: the connection ends.
    if (opens > kMaxChannelOpens) return;
    if ((*incoming)->type() != kDirectChannelType) {
      if (!(*incoming)->reject(ssh::kAdministrativelyProhibited, "Nicht erlaubt")) return;
      continue;
    }
    auto accepted = (*incoming)->accept();
    if (!accepted) return;
    ssh::Channel& channel = **accepted;
    directWire message;
    if (directDecode(channel, message) && contact(sender)) {
      auto saved = saveReceived(sender, std::move(message));
      // A full thread is the one refusal that is told: "ok" false for this
      // very message, so that its sender stops retrying. A sender that
      // knows only "ok" true sees a missing receipt, as for any refusal.
      if (saved.outcome || saved.full) {
        directReceipt receipt{saved.outcome.has_value(), saved.message.ID, saved.hash};
        channel.write(asBytes(directEncode(receipt) + "\n"));
      }
    }
    channel.closeWrite();
    channel.close();
    connection.setDeadline(std::min(net::after(kLinger), deadline));
    connection.nextChannelOpen();  // returns when the sender has gone
    return;
  }
}

void directPeer::stop() {
  std::shared_ptr<directAcceptor> ending;
  {
    std::lock_guard lock(mu);
    ending = std::exchange(listener, nullptr);
    if (ending) ending->breakOff();
    for (const auto& link : active) link->breakOff();
  }
  // The port is free again once the loop has closed its socket.
  if (ending) ending->waitEnded();
}

void directPeer::close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  stop();
  wg->wait();
}

}  // namespace quorvel
