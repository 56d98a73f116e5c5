#pragma once
// The SSH-2 engine's public face: one connection over a deadline socket, in
// the client or the server role, with channels of any type. Everything here
// runs on the caller's thread; the engine answers the peer's requests and key
// re-exchanges while the caller waits on the connection. breakOff() may be
// called from any thread and ends every blocked call at once with an error.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "crypto/gcrypt.hpp"
#include "net/socket.hpp"

namespace quorvel::ssh {

// Faults of the engine carry a German sentence for callers that show it, and
// the kind so that callers can put their own sentence in its place.
enum class FaultKind {
  deadline,         // the connection's deadline passed
  broken,           // breakOff() was called, or the peer closed the connection
  protocol,         // the peer spoke something we refuse (bad packet, MAC, algorithm)
  hostKeyMismatch,  // client role: the server's host key is not the pinned one
  authentication,   // the peer refused our key / we refused the peer's key
  channelRejected,  // the peer answered CHANNEL_OPEN with a failure
  limit,            // a caller's byte limit was exceeded
};

struct SshFault {
  FaultKind kind;
  std::string message;  // one German sentence
  // For channelRejected: the peer's reason code and its description text.
  // For a fault that the peer's DISCONNECT caused: its reason and text; the
  // kind then tells a refused sign-in (authentication) from a refusal of
  // what we spoke (protocol) and a plain end (broken).
  std::uint32_t reasonCode = 0;
  std::string reasonText;
};

template <class T = void>
using SshResult = std::expected<T, SshFault>;

// What one side offers, in order of preference. Names the engine does not
// know are left out; an empty list makes every handshake fail. Restricting
// the lists is for tests and measurements; the defaults suit every peer.
struct Algorithms {
  std::vector<std::string> kex{"curve25519-sha256", "curve25519-sha256@libssh.org"};
  std::vector<std::string> ciphers{"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"};
  std::vector<std::string> macs{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
};

// What the last key exchange chose; "out" is what this side sends.
struct NegotiatedAlgorithms {
  std::string kex, cipherOut, cipherIn, macOut, macIn;  // mac empty for AEAD ciphers
  bool strictKex = false;
};

class Transport;

// Breaks one connection from any thread, also while dial() or serve() still
// runs: put it into the config, keep a reference, call breakOff(). A switch
// broken before the connection starts makes it fail at once.
class Breaker {
 public:
  void breakOff();
  bool broken() const;

 private:
  friend class Transport;
  mutable std::mutex mutex_;
  Transport* transport_ = nullptr;
  bool broken_ = false;
};

struct ClientConfig {
  std::string user;                     // e.g. "orlix"
  const crypto::Ed25519Key* key;        // the device key, signs "ssh-ed25519"
  crypto::Ed25519Public pinnedHostKey;  // the only host key accepted
  Algorithms algorithms{};
  std::shared_ptr<Breaker> breaker{};  // optional
  // A channel of this type (no extra data) is asked for right behind the
  // sign-in request, one round trip sooner than openChannel could (RFC 4252
  // 5.1: what follows the request that succeeds goes to the service). The
  // first openChannel of this type takes its answer. Empty: none. Strict
  // servers (AsyncSSH, libssh) refuse or drop a channel asked for this way.
  std::string firstChannel{};
  // Asked once the key exchange is done and the host key verified, before
  // anything of the sign-in goes out; false ends the connection there
  // (FaultKind::broken). It may wait: the key exchange then runs while the
  // caller gets ready.
  std::function<bool()> beforeSignIn{};
};

// Asked for every publickey attempt; true means the engine goes on to verify
// the signature for this key. The engine never accepts "none", password or
// keyboard-interactive.
using AuthCheck = std::function<bool(std::string_view user, const crypto::Ed25519Public& key)>;

struct ServerConfig {
  const crypto::Ed25519Key* hostKey;
  AuthCheck authCheck;
  Algorithms algorithms{};
  std::shared_ptr<Breaker> breaker{};  // optional
};

class Channel;
class IncomingChannel;
class Connection;

// Client role: version exchange, key exchange, host key check against the
// pinned key, publickey authentication. The socket's deadline covers it all.
SshResult<std::unique_ptr<Connection>> dial(net::Socket socket, const ClientConfig& config);

// Server role: version exchange, key exchange with our host key, user
// authentication through the callback.
SshResult<std::unique_ptr<Connection>> serve(net::Socket socket, const ServerConfig& config);

class Connection {
 public:
  virtual ~Connection() = default;

  // Client role: opens a channel of the given type; extra is the type's
  // additional data after the standard fields.
  virtual SshResult<std::unique_ptr<Channel>> openChannel(std::string_view type, ByteView extra = {}) = 0;

  // Server role: waits for the peer's next CHANNEL_OPEN. Every other request
  // that arrives meanwhile is refused. Ends with broken when the peer closes.
  virtual SshResult<std::unique_ptr<IncomingChannel>> nextChannelOpen() = 0;

  // Server role: the user name and key that authenticated.
  virtual std::string_view user() const = 0;
  virtual const crypto::Ed25519Public& clientKey() const = 0;

  // An absolute deadline for every further read and write on the connection.
  virtual void setDeadline(net::Deadline deadline) = 0;
  // Ends the connection (deadline) when the peer sends nothing for this long
  // while a call waits on it; zero switches it off.
  virtual void setIdleLimit(net::Clock::duration limit) = 0;
  virtual void breakOff() = 0;  // any thread
  virtual void close() = 0;     // sends DISCONNECT where possible, closes the socket
  // The same without waiting for the peer to hang up first, for a caller that
  // has read all it needs from the peer: a reset from our side can then cost
  // the peer nothing it still needs.
  virtual void closeNow() = 0;

  // Starts a key re-exchange now; the engine also starts one by itself after
  // a byte or packet limit. Data keeps flowing around it.
  virtual SshResult<> rekey() = 0;
  // Completed key exchanges, the first one included.
  virtual std::uint32_t keyExchanges() const = 0;
  virtual NegotiatedAlgorithms algorithms() const = 0;
};

class IncomingChannel {
 public:
  virtual ~IncomingChannel() = default;
  virtual std::string_view type() const = 0;
  virtual ByteView extraData() const = 0;
  // One that is neither accepted nor rejected stays unanswered; the peer
  // waits until the connection ends.
  virtual SshResult<std::unique_ptr<Channel>> accept() = 0;
  // Sends CHANNEL_OPEN_FAILURE with the reason code and description.
  virtual SshResult<> reject(std::uint32_t reasonCode, std::string_view description) = 0;
};

// The reason our side gives when it refuses a channel type.
constexpr std::uint32_t kAdministrativelyProhibited = 1;

class Channel {
 public:
  virtual ~Channel() = default;
  // Writes all bytes, waiting for window space as needed.
  virtual SshResult<> write(ByteView data) = 0;
  // Sends EOF: the peer's read ends; we may still read.
  virtual SshResult<> closeWrite() = 0;
  // Reads some data (extended data is read and dropped); 0 means EOF.
  virtual SshResult<std::size_t> read(std::span<std::uint8_t> into) = 0;
  // Reads until EOF; fails with limit when more than maxBytes arrive.
  virtual SshResult<Bytes> readToEnd(std::size_t maxBytes) = 0;
  // Sends a channel request (such as "exec" towards an OpenSSH server). With
  // wantReply it waits for the answer and tells whether the peer granted it;
  // without, it returns true at once.
  virtual SshResult<bool> request(std::string_view name, ByteView data, bool wantReply) = 0;
  // Sends CHANNEL_CLOSE (once) and forgets the channel.
  virtual void close() = 0;
  // Waits until the peer has closed the channel too: after that it sends
  // nothing more on it.
  virtual SshResult<> peerClosed() = 0;
};

}  // namespace quorvel::ssh
