#pragma once
// The direct route's engine: one per process, made at start-up and closed
// once on the way out. It owns the direct address book, the receiver, the
// sender and the message store of the profile's "direct" folder.
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/gcrypt.hpp"
#include "direct/contacts.hpp"
#include "direct/wire.hpp"
#include "net/socket.hpp"
#include "ssh/ssh.hpp"

namespace quorvel {

// Given for every direct failure that has no message of its own.
inline constexpr const char* kDirectUnavailable = "Die direkte Verbindung oder private Ablage ist nicht verfügbar.";

inline constexpr std::uint16_t kDirectPort = 2343;

// Counts running tasks; shared with them so that the last one may finish
// after the peer stopped waiting.
class WaitGroup {
 public:
  void add();
  void done();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

struct ListeningSocket;

class directPeer {
 public:
  // Never fails: a failure of its own is kept for the direct actions.
  static std::unique_ptr<directPeer> newDirect(const std::string& profileDir, const crypto::Ed25519Key* signer);
  ~directPeer();

  // Runs one "direct_" action of the page. data is the request's "data"
  // text when the dispatcher has cut it out of the body (the request then
  // holds "data" as the empty text), so that a clip is used where it lies.
  Result<json::Object> call(const json::Object& request, MessageData data = {});

  // Marks the peer closed, stops the receiver, breaks every open direct
  // connection and waits until the receiver's tasks have ended. Safe to call
  // more than once.
  void close();

  // Address book and status.
  Result<directContact> contact(const std::string& id);
  json::Object state();

  // Receiving: an own address switches it on, the empty text off.
  Result<> listen(const std::string& ip);
  void stop();

  // Delivers one stored message and checks its receipt. hash is the
  // message's hash if the caller has it already.
  Result<> exchange(const directContact& peer, const directWire& message, std::string_view hash = {});
  // The same, begun before the message is stored: the connection and its key
  // exchange run meanwhile, and ready() is asked for the message before
  // anything of the sign-in goes out; nothing from it ends the connection.
  struct Outgoing {
    const directWire* message;
    std::string_view hash;
  };
  Result<> exchange(const directContact& peer, const std::function<std::optional<Outgoing>()>& ready);

  // The message store.
  Result<std::string> folder(const std::string& id);
  struct Saved {
    directWire message;  // with the first save's "created" on a repeat of a sent message
    Result<> outcome;
    std::string hash;    // directHash(message) on success and when full
    // Refused because the thread holds no room for this message: records are
    // never removed, so it will not be taken later either.
    bool full = false;
  };
  Saved save(const std::string& id, bool mine, bool delivered, directWire message);
  // save(id, true, true, message) for a sent message whose hash the first
  // save returned, so that the clip is not encoded once more.
  Saved saveDelivered(const std::string& id, directWire message, std::string hash);
  // save(id, false, true, message) for the receiver, which needs only the ID
  // and the hash back: the returned message has no data, so that the clip's
  // text is given up as soon as the clip is decoded.
  Saved saveReceived(const std::string& id, directWire message);

  const std::optional<Fault>& initError() const { return initErr; }

 private:
  directPeer() = default;

  void acceptLoop(std::shared_ptr<ListeningSocket> acceptor);
  struct Admission;
  void session(std::shared_ptr<ssh::Breaker> link, std::string source, net::Socket socket);
  void receive(const std::shared_ptr<ssh::Breaker>& link, net::Socket socket, Admission& admission);
  bool admit(const std::shared_ptr<ssh::Breaker>& link, const std::string& sender, Admission& admission);
  bool mayHandshake(const std::string& source);                                   // caller holds mu
  void handshakeEnded(const std::string& source, net::Clock::duration penalty);  // caller holds mu
  std::optional<std::string> listenerAddress() const;  // caller holds mu
  Saved saveLocked(const std::string& id, bool mine, bool delivered, directWire message, std::string hash,
                   bool returnData = true);
  std::optional<Saved> saveRepeat(const std::string& id, bool mine, bool delivered, directWire& message,
                                  const std::string& hash);

  Result<json::Object> dispatch(const json::Object& request, MessageData& data);
  Result<json::Object> changeContact(const std::string& action, const json::Object& request);
  Result<json::Object> thread(const json::Object& request);
  Result<json::Object> media(const json::Object& request);
  Result<json::Object> send(const json::Object& request, MessageData data);

  std::mutex mu;     // contacts, listener, active, closed
  std::mutex store;  // the message store
  std::shared_ptr<WaitGroup> wg = std::make_shared<WaitGroup>();
  std::string dir;
  const crypto::Ed25519Key* signer = nullptr;
  std::string self;
  std::map<std::string, directContact> contacts;
  std::shared_ptr<ListeningSocket> listener;
  // Every open direct connection as `stop` reaches it: the engine's breaker,
  // which reaches the connection from the first handshake byte on and makes
  // a handshake that has not started yet fail at once.
  std::set<std::shared_ptr<ssh::Breaker>> active;
  // Sessions whose peer has not yet logged in as a contact, and per source
  // address how many of them run and until when it pays for failed ones.
  int unauthenticated_ = 0;
  struct Source {
    int handshaking = 0;
    net::Deadline penaltyUntil{};
  };
  std::map<std::string, Source> sources_;
  std::minstd_rand dropDraw_{std::random_device{}()};
  // Per contact's device ID: its logged-in sessions that hold a slot and
  // those that wait for its share; told when one of them ends.
  struct Share {
    int running = 0;
    int waiting = 0;
  };
  std::map<std::string, Share> sessionsOf_;
  std::condition_variable sessionEnded_;
  std::counting_semaphore<4> slots{4};  // taken only by a contact that logged in
  bool closed = false;
  std::optional<Fault> initErr;
};

}  // namespace quorvel
