// The receiver: an accept loop on port 2343 of one own address while
// receiving is on, and one SSH session per accepted connection that takes
// exactly one message from a known contact and answers it with a receipt.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "direct/checks.hpp"
#include "direct/protocol.hpp"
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
// Connections that have not logged in never take a session slot, and none
// of them is ever pushed out for a newcomer. Beyond kEarlyDropStart of them
// a newcomer is closed at once with a chance that grows from
// kEarlyDropPercent to 100 at kMaxUnauthenticated, so that a flood cannot
// know when room comes free; one source address (an IPv6 /64) may have at
// most kMaxPerSource of them.
constexpr int kEarlyDropStart = 16;
constexpr int kEarlyDropPercent = 30;
constexpr int kMaxUnauthenticated = 64;
constexpr int kMaxPerSource = 6;
// A source whose connections end without a login pays for each: it is
// refused while its debt, which runs off in real time, exceeds kPenaltyFree.
// A few failures (a sender that lost its link) cost nothing.
constexpr auto kPenaltyNoLogin = std::chrono::seconds(1);
constexpr auto kPenaltyAuthRefused = std::chrono::seconds(5);
constexpr auto kPenaltyGraceExceeded = std::chrono::seconds(10);
constexpr auto kPenaltyFree = std::chrono::seconds(10);
constexpr auto kPenaltyMost = std::chrono::seconds(30);
// Sources remembered at most; beyond, ones without a connection are forgotten.
constexpr std::size_t kMostSources = 4096;
// One contact holds at most this many of the four session slots; a few
// more of its sessions may wait that long for one of them. A logged-in
// session whose peer sends nothing this long ends, so that a contact's
// silence cannot keep the others out.
constexpr int kSessionsPerContact = 2;
constexpr int kWaitingPerContact = 4;
constexpr auto kShareWait = std::chrono::seconds(10);
constexpr auto kSilenceLimit = std::chrono::seconds(10);
// After the receipt the sender closes the connection; waiting a moment for
// that keeps our close from resetting a connection whose receipt is unread.
constexpr auto kLinger = std::chrono::seconds(2);
// stop() waits this long for an accept loop to give its port back.
constexpr auto kLoopEndWait = std::chrono::seconds(5);

}  // namespace

// The listening socket of one `listen`, shared with its accept loop.
class ListeningSocket {
 public:
  net::Listener listener;

  void breakOff() {
    std::lock_guard lock(mutex_);
    if (!done_) listener.breakOff();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    listener.close();
    done_ = true;
    ended_.notify_all();
  }
  void waitEnded() {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, kLoopEndWait, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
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
  auto acceptor = std::make_shared<ListeningSocket>();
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

namespace {

// The part of the peer's address that names one source: an IPv4 address, or
// the /64 network of an IPv6 address (one host commonly holds many of it).
std::string sourceOf(const net::Socket& socket) {
  auto peer = socket.peerEndpoint();
  if (!peer) return {};
  const auto& address = peer->address;
  return std::string(reinterpret_cast<const char*>(address.bytes), address.family == 6 ? 8 : 4);
}

}  // namespace

// Under mu: whether a connection from this source may begin its handshake.
bool directPeer::mayHandshake(const std::string& source) {
  if (unauthenticated_ >= kMaxUnauthenticated) return false;
  if (unauthenticated_ >= kEarlyDropStart) {
    int chance = kEarlyDropPercent +
                 (100 - kEarlyDropPercent) * (unauthenticated_ - kEarlyDropStart) / (kMaxUnauthenticated - kEarlyDropStart);
    if (static_cast<int>(dropDraw_() % 100) < chance) return false;
  }
  auto found = sources_.find(source);
  if (found == sources_.end()) return true;
  if (found->second.handshaking >= kMaxPerSource) return false;
  return found->second.penaltyUntil - net::Clock::now() <= kPenaltyFree;
}

// Under mu: a connection of this source ends its handshake phase, with the
// cost of how it ended.
void directPeer::handshakeEnded(const std::string& source, net::Clock::duration penalty) {
  auto found = sources_.find(source);
  if (found == sources_.end()) return;
  auto& entry = found->second;
  --entry.handshaking;
  auto now = net::Clock::now();
  if (penalty > net::Clock::duration::zero())
    entry.penaltyUntil = std::min(std::max(entry.penaltyUntil, now) + penalty, now + kPenaltyMost);
  if (entry.handshaking == 0 && entry.penaltyUntil <= now) sources_.erase(found);
}

void directPeer::acceptLoop(std::shared_ptr<ListeningSocket> acceptor) {
  auto group = wg;
  for (;;) {
    auto accepted = acceptor->listener.accept();
    if (!accepted) break;
    std::string source = sourceOf(*accepted);
    std::unique_lock lock(mu);
    if (closed || listener != acceptor || !mayHandshake(source)) {
      lock.unlock();
      accepted->close();  // before any SSH byte: closed, switched off, flooded or penalised
      continue;
    }
    if (!sources_.contains(source) && sources_.size() >= kMostSources) {
      auto now = net::Clock::now();
      std::erase_if(sources_, [now](const auto& entry) {
        return entry.second.handshaking == 0 && entry.second.penaltyUntil <= now;
      });
      for (auto it = sources_.begin(); sources_.size() >= kMostSources && it != sources_.end();)
        it = it->second.handshaking == 0 ? sources_.erase(it) : std::next(it);
    }
    ++sources_[source].handshaking;
    auto link = std::make_shared<ssh::Breaker>();
    active.insert(link);
    ++unauthenticated_;
    group->add();
    lock.unlock();
    try {
      std::thread([this, link, source, socket = std::move(*accepted)]() mutable {
        session(link, source, std::move(socket));
      }).detach();
    } catch (...) {
      std::lock_guard again(mu);
      active.erase(link);
      --unauthenticated_;
      handshakeEnded(source, {});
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

// Where one receiving session stands: still before the login (and what its
// failure costs its source), or logged in as a contact, holding one of the
// four session slots.
struct directPeer::Admission {
  std::string source;
  net::Clock::duration penalty = kPenaltyNoLogin;
  bool loggedIn = false;
  std::string sender;  // once logged in and counted for its contact
  bool slot = false;
};

void directPeer::session(std::shared_ptr<ssh::Breaker> link, std::string source, net::Socket socket) {
  auto group = wg;
  Admission admission;
  admission.source = std::move(source);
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
      --unauthenticated_;
      handshakeEnded(admission.source, admission.penalty);
    }
    if (!admission.sender.empty()) {
      auto found = sessionsOf_.find(admission.sender);
      if (found != sessionsOf_.end() && --found->second.running == 0 && found->second.waiting == 0)
        sessionsOf_.erase(found);
      sessionEnded_.notify_all();
    }
  }
  group->done();
}

// A contact has logged in: the connection leaves the unauthenticated ones
// and needs one of the four session slots, or ends. A contact that already
// runs its share waits a little for one of its own sessions to end (a few of
// its sends may start at once); one whose share is free but finds no free
// slot ends at once.
bool directPeer::admit(const std::shared_ptr<ssh::Breaker>& link, const std::string& sender, Admission& admission) {
  std::unique_lock lock(mu);
  --unauthenticated_;
  handshakeEnded(admission.source, {});
  admission.loggedIn = true;
  auto& share = sessionsOf_[sender];
  auto forget = [&] {
    if (share.running == 0 && share.waiting == 0) sessionsOf_.erase(sender);
  };
  if (share.running >= kSessionsPerContact) {
    if (share.waiting >= kWaitingPerContact) {
      forget();
      return false;
    }
    ++share.waiting;
    sessionEnded_.wait_for(lock, kShareWait,
                          [&] { return closed || link->broken() || share.running < kSessionsPerContact; });
    --share.waiting;
    if (closed || link->broken() || share.running >= kSessionsPerContact) {
      forget();
      return false;
    }
  }
  if (!slots.try_acquire()) {
    forget();
    return false;
  }
  ++share.running;
  admission.sender = sender;
  admission.slot = true;
  return true;
}

std::optional<std::string> directPeer::listenerAddress() const {
  auto local = listener ? listener->listener.localEndpoint() : std::nullopt;
  if (!local) return std::nullopt;
  return local->ipText();
}

void directPeer::receive(const std::shared_ptr<ssh::Breaker>& link, net::Socket socket, Admission& admission) {
  const net::Deadline deadline = net::after(kDirectSessionTime);
  socket.setDeadline(std::min(net::after(kGraceTime), deadline));

  ssh::ServerConfig config;
  config.breaker = link;
  config.hostKey = signer;
  config.authCheck = [this](std::string_view user, const crypto::Ed25519Public& key) {
    return user == kDirectUser && contact(directIdentity(key)).has_value();
  };
  auto served = ssh::serve(std::move(socket), config);
  if (!served) {
    if (served.error().kind == ssh::FaultKind::deadline) admission.penalty = kPenaltyGraceExceeded;
    if (served.error().kind == ssh::FaultKind::authentication) admission.penalty = kPenaltyAuthRefused;
    return;
  }
  ssh::Connection& connection = **served;
  struct Release {
    ssh::Connection& connection;
    ~Release() { connection.close(); }
  } release{connection};
  // The key that really authenticated names the sender.
  if (connection.user() != kDirectUser) return;
  std::string sender = directIdentity(connection.clientKey());
  if (!admit(link, sender, admission)) return;  // four sessions, or this contact's share, already run
  connection.setDeadline(deadline);
  connection.setIdleLimit(kSilenceLimit);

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
    bool decoded = directDecode(channel, message).has_value();
    connection.setIdleLimit({});  // the peer waits for its receipt now
    if (decoded && contact(sender)) {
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
  std::shared_ptr<ListeningSocket> ending;
  {
    std::lock_guard lock(mu);
    ending = std::exchange(listener, nullptr);
    if (ending) ending->breakOff();
    for (const auto& link : active) link->breakOff();
    sessionEnded_.notify_all();  // sessions that wait for their contact's share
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
